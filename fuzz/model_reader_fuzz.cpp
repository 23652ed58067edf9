// Fuzzes the hand-model reader: the TFLite flatbuffer walk and graph checks, and the
// model-bundle (zip) reader in front of them. The first input byte picks the route:
// even - the rest is a .tflite file; odd - the rest is a bundle whose members are read
// and loaded as the tracker loads them. Every rejection must be a ModelError; any other
// exception, crash or sanitizer report is a finding.
// Seeds (fuzz/corpus/model_reader_fuzz/) come from tests/vision/make_fuzz_seeds.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "darrowin/vision/inference/aligned_buffer.h"
#include "darrowin/vision/inference/model_bundle.h"
#include "darrowin/vision/inference/model_error.h"
#include "darrowin/vision/inference/tflite_model.h"

namespace {

void exercise(darrowin::TfliteModel&& model) {
  // Touch what the runtime builder reads, so a bad index surfaces under the sanitizers.
  volatile float sink = 0.0f;
  for (const auto& t : model.tensors) {
    if (t.is_constant() && t.type == darrowin::TensorType::FLOAT32 && t.element_count() > 0) {
      sink = sink + static_cast<const float*>(t.data)[t.element_count() - 1];
    }
  }
  for (const auto& op : model.operators) {
    for (auto i : op.inputs) {
      if (i >= 0) sink = sink + static_cast<float>(model.tensors.at(static_cast<std::size_t>(i)).shape.size());
    }
  }
  const std::int32_t image[] = {1, 192, 192, 3};
  try {
    model.require_input_shape(0, image);
    model.require_output_count(2);
  } catch (const darrowin::ModelError&) {
  }
  try {
    const int bgr[] = {2, 1, 0};
    model.fold_input_transform(0, bgr, 255.0f);
  } catch (const darrowin::ModelError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Models are read from aligned memory in the application; do the same here.
  darrowin::AlignedBuffer bytes(size - 1);
  if (size > 1) std::memcpy(bytes.data(), data + 1, size - 1);
  try {
    if ((data[0] & 1) == 0) {
      exercise(darrowin::TfliteModel::load({bytes.data(), bytes.size()}, "fuzz.tflite"));
    } else {
      const std::string_view names[] = {"hand_detector.tflite", "hand_landmarks_detector.tflite"};
      const auto members = darrowin::read_bundle_members({bytes.data(), bytes.size()}, "fuzz.task", names);
      for (const auto& m : members) exercise(darrowin::TfliteModel::load({m.data(), m.size()}, "member"));
    }
  } catch (const darrowin::ModelError&) {
    // The expected outcome for almost every input.
  }
  return 0;
}
