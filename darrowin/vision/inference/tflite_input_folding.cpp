// Folding an input's channel order and scale into the first convolution: the image
// goes into the model as it comes (BGR bytes as floats) and the first layer does the
// swap and the 1/255 for free, instead of an extra pass over every input pixel.
#include <algorithm>
#include <cstring>

#include "darrowin/vision/inference/model_error.h"
#include "darrowin/vision/inference/tflite_model.h"

namespace darrowin {

void TfliteModel::fold_input_transform(std::size_t index, std::span<const int> channel_order, float scale) {
  if (index >= inputs.size()) throw ModelError(_label + ": no input " + std::to_string(index) + " to fold into");
  const std::int32_t input = inputs[index];
  const auto& in_shape = tensors[static_cast<std::size_t>(input)].shape;
  const auto channels = static_cast<std::int32_t>(channel_order.size());
  if (in_shape.size() != 4 || in_shape[3] != channels || !(scale > 0.0f)) {
    throw ModelError(_label + ": the input transform does not fit input " + std::to_string(index));
  }
  for (int c : channel_order) {
    if (c < 0 || c >= channels) throw ModelError(_label + ": channel order out of range");
  }
  // Every reader must be a convolution taking the input as its image operand.
  std::vector<ModelOperator*> readers;
  for (auto& op : operators) {
    const bool reads = std::find(op.inputs.begin(), op.inputs.end(), input) != op.inputs.end();
    if (!reads) continue;
    if (op.op != BuiltinOp::CONV_2D || op.inputs[0] != input || op.inputs[1] == input) {
      throw ModelError(_label + ": input " + std::to_string(index) + " is read by " + std::string(op_name(op.op)) +
                       ", not only by convolutions");
    }
    readers.push_back(&op);
  }
  for (auto* op : readers) {
    const ModelTensor& filter = tensors[static_cast<std::size_t>(op->inputs[1])];
    // Filter layout [O, KH, KW, I]: permute and scale the innermost axis.
    const std::size_t count = filter.element_count();
    AlignedBuffer folded(count * sizeof(float));
    const auto* src = static_cast<const float*>(filter.data);
    auto* dst = folded.as<float>();
    for (std::size_t base = 0; base < count; base += static_cast<std::size_t>(channels)) {
      for (std::int32_t c = 0; c < channels; ++c) {
        dst[base + static_cast<std::size_t>(c)] = src[base + static_cast<std::size_t>(channel_order[static_cast<std::size_t>(c)])] / scale;
      }
    }
    ModelTensor copy = filter;
    copy.name += " (input folded)";
    copy.data = folded.data();
    _constants.push_back(std::move(folded));
    tensors.push_back(std::move(copy));
    op->inputs[1] = static_cast<std::int32_t>(tensors.size() - 1);
  }
}

}  // namespace darrowin
