#pragma once
// Internal to the TFLite loader: the flatbuffer's contents after the structural walk
// (every offset, vector and table verified, every buffer index in range), before the
// graph checks of tflite_graph_checks.cpp.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "darrowin/vision/inference/tflite_model.h"

namespace darrowin::tflite_raw {

struct Tensor {
  std::string name;
  std::int8_t type = 0;
  std::vector<std::int32_t> shape;
  std::span<const std::uint8_t> data;  // empty for run-time values
};

struct Operator {
  std::int32_t builtin_code = 0;
  std::vector<std::int32_t> inputs;
  std::vector<std::int32_t> outputs;
  std::uint8_t options_type = 0;  // BuiltinOptions union index
  OpOptions options;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;
  std::vector<std::int32_t> inputs;
  std::vector<std::int32_t> outputs;
};

// BuiltinOptions union indices accepted by the walk.
inline constexpr std::uint8_t OPTIONS_NONE = 0;
inline constexpr std::uint8_t OPTIONS_CONV_2D = 1;
inline constexpr std::uint8_t OPTIONS_DEPTHWISE_CONV_2D = 2;
inline constexpr std::uint8_t OPTIONS_POOL_2D = 5;
inline constexpr std::uint8_t OPTIONS_FULLY_CONNECTED = 8;
inline constexpr std::uint8_t OPTIONS_CONCATENATION = 10;
inline constexpr std::uint8_t OPTIONS_ADD = 11;
inline constexpr std::uint8_t OPTIONS_RESIZE_BILINEAR = 15;
inline constexpr std::uint8_t OPTIONS_PAD = 22;
inline constexpr std::uint8_t OPTIONS_REDUCER = 27;

// Walks and verifies the flatbuffer; `bytes` must stay alive while the result is used.
// Throws ModelError prefixed with `label`.
Graph read_flatbuffer(std::span<const std::uint8_t> bytes, const std::string& label);

}  // namespace darrowin::tflite_raw
