#pragma once
// A TFLite model as this runtime understands it: one float32 graph of the operators
// MediaPipe's palm-detection and hand-landmark models use, with every constant owned
// in fp32 (FLOAT16 weights expanded, DEQUANTIZE ops folded away). Loading checks the
// flatbuffer structure, every index and size, the operator set and options, and every
// shape, so a graph that loads can be handed to XNNPACK without further checks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "darrowin/vision/inference/aligned_buffer.h"

namespace darrowin {

// TFLite TensorType values accepted here.
enum class TensorType : std::int8_t { FLOAT32 = 0, FLOAT16 = 1, INT32 = 2 };

// TFLite BuiltinOperator values accepted here.
enum class BuiltinOp : std::int32_t {
  ADD = 0,
  CONCATENATION = 2,
  CONV_2D = 3,
  DEPTHWISE_CONV_2D = 4,
  DEQUANTIZE = 6,
  FULLY_CONNECTED = 9,
  LOGISTIC = 14,
  MAX_POOL_2D = 17,
  RESHAPE = 22,
  RESIZE_BILINEAR = 23,
  PAD = 34,
  MEAN = 40,
  PRELU = 54,
};

enum class Padding : std::int8_t { SAME = 0, VALID = 1 };

// Fused activations that map onto an output clamp.
enum class Activation : std::int8_t { NONE = 0, RELU = 1, RELU_N1_TO_1 = 2, RELU6 = 3 };

// The operator's builtin options, flattened; fields an operator has no use for keep
// their defaults.
struct OpOptions {
  Padding padding = Padding::VALID;
  int stride_w = 1;
  int stride_h = 1;
  int dilation_w = 1;
  int dilation_h = 1;
  int filter_w = 1;  // MAX_POOL_2D window
  int filter_h = 1;
  Activation activation = Activation::NONE;
  int axis = 0;  // CONCATENATION, already made non-negative
  bool align_corners = false;
  bool half_pixel_centers = false;
  bool keep_dims = false;  // MEAN
};

struct ModelTensor {
  std::string name;
  TensorType type = TensorType::FLOAT32;
  std::vector<std::int32_t> shape;  // every dimension >= 1
  // Constant contents in `type` (fp32 for folded weights), or nullptr for a value
  // computed at run time. Owned by the TfliteModel.
  const void* data = nullptr;

  bool is_constant() const { return data != nullptr; }
  std::size_t element_count() const;
};

struct ModelOperator {
  BuiltinOp op = BuiltinOp::ADD;
  std::vector<std::int32_t> inputs;  // tensor indices; -1 for an absent optional input
  std::vector<std::int32_t> outputs;
  OpOptions options;
};

// The printable name of an operator ("CONV_2D").
std::string_view op_name(BuiltinOp op);

class TfliteModel {
 public:
  // Reads and checks the TFLite flatbuffer in `bytes`; `label` (the file or bundle
  // member name) starts every error message. Throws ModelError. The model keeps no
  // reference to `bytes`.
  static TfliteModel load(std::span<const std::uint8_t> bytes, std::string_view label);

  // The name messages use for this model.
  const std::string& label() const { return _label; }

  std::vector<ModelTensor> tensors;
  std::vector<ModelOperator> operators;  // execution order, DEQUANTIZE folded away
  std::vector<std::int32_t> inputs;
  std::vector<std::int32_t> outputs;

  // Throws ModelError unless input `index` has exactly `shape` (the caller's contract
  // with the graph, e.g. a [1,192,192,3] image).
  void require_input_shape(std::size_t index, std::span<const std::int32_t> shape) const;
  void require_output_count(std::size_t count) const;
  void require_output_shape(std::size_t index, std::span<const std::int32_t> shape) const;

  // Lets input `index` take channel c' where the model expected channel
  // channel_order[c'], multiplied by 1 / `scale`: the caller can then feed raw BGR
  // bytes to a model trained on RGB in [0, 1]. Folded into the weights of the
  // convolutions reading the input (their filters are copied, not shared). Throws
  // ModelError unless every reader is a CONV_2D with a constant filter.
  void fold_input_transform(std::size_t index, std::span<const int> channel_order, float scale);

 private:
  friend class TfliteLoader;
  std::string _label;
  std::vector<AlignedBuffer> _constants;  // storage behind ModelTensor::data
};

// Upper bounds that keep a hostile file from asking for unbounded work or memory.
inline constexpr std::size_t MAX_MODEL_BYTES = std::size_t{64} << 20;  // the hand models are 2-6 MB
inline constexpr std::size_t MAX_TENSORS = 65536;
inline constexpr std::size_t MAX_OPERATORS = 65536;
inline constexpr std::size_t MAX_TENSOR_RANK = 4;
inline constexpr std::size_t MAX_TENSOR_ELEMENTS = std::size_t{64} << 20;
// Sum over all run-time (non-constant) tensors, in elements.
inline constexpr std::size_t MAX_ACTIVATION_ELEMENTS = std::size_t{256} << 20;

}  // namespace darrowin
