#pragma once
// Two tiny TFLite graphs that use every operator the hand models use, in the shapes
// and options the model reader accepts. Small enough to check by hand and to seed
// the fuzzer.
#include "tflite_builder.h"

namespace darrowin::test_support {

// input [1,4,4,2] -> CONV_2D 3x3 SAME RELU6 (fp16 weights) [1,4,4,3]
// -> DEPTHWISE_CONV_2D 3x3 SAME stride 2 [1,2,2,3] -> MEAN over H,W [1,3]
// -> FULLY_CONNECTED [1,2] -> LOGISTIC [1,2]
inline std::vector<std::uint8_t> tiny_landmark_like_model() {
  TfliteBuilder b;
  const int in = b.value({1, 4, 4, 2});
  std::vector<float> filter(3 * 3 * 3 * 2);
  for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.25f;
  const int w = b.weights_f16({3, 3, 3, 2}, filter);
  const int bias = b.constant_f32({3}, {0.5f, -0.5f, 0.0f});
  const int conv = b.value({1, 4, 4, 3});
  b.op(op::CONV_2D, {in, w, bias}, {conv}, opt::CONV_2D, TfliteBuilder::conv_options(0, 1, 3));
  std::vector<float> dw_filter(3 * 3 * 3, 0.125f);
  const int dw_w = b.weights_f16({1, 3, 3, 3}, dw_filter);
  const int dw_b = b.constant_f32({3}, {0.0f, 0.1f, 0.2f});
  const int dw = b.value({1, 2, 2, 3});
  b.op(op::DEPTHWISE_CONV_2D, {conv, dw_w, dw_b}, {dw}, opt::DEPTHWISE_CONV_2D, TfliteBuilder::depthwise_options(0, 2));
  const int axes = b.constant_i32({2}, {1, 2});
  const int mean = b.value({1, 3});
  b.op(op::MEAN, {dw, axes}, {mean}, opt::REDUCER, TfliteBuilder::scalar_options<std::uint8_t>(0, 0));
  const int fc_w = b.constant_f32({2, 3}, {1.0f, 0.0f, -1.0f, 0.5f, 0.5f, 0.5f});
  const int fc_b = b.constant_f32({2}, {0.0f, -1.0f});
  const int fc = b.value({1, 2});
  b.op(op::FULLY_CONNECTED, {mean, fc_w, fc_b}, {fc}, opt::FULLY_CONNECTED,
       TfliteBuilder::scalar_options<std::int8_t>(0, 0));
  const int out = b.value({1, 2});
  b.op(op::LOGISTIC, {fc}, {out});
  return b.finish({in}, {out});
}

// input [1,4,4,2] -> CONV_2D 1x1 [1,4,4,4] (a); MAX_POOL(a) [1,2,2,4];
// PAD(MAX_POOL(input)) channels 2 -> 4; ADD; PRELU; RESIZE_BILINEAR to 4x4;
// RESHAPE both it and (a) to [1,32,2]; CONCATENATION on axis 1 -> [1,64,2]
inline std::vector<std::uint8_t> tiny_palm_like_model() {
  TfliteBuilder b;
  const int in = b.value({1, 4, 4, 2});
  const int w = b.weights_f16({4, 1, 1, 2}, {1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f, -1.0f, 1.0f});
  const int bias = b.weights_f16({4}, {0.0f, 0.0f, 0.25f, -0.25f});
  const int a = b.value({1, 4, 4, 4});
  b.op(op::CONV_2D, {in, w, bias}, {a}, opt::CONV_2D, TfliteBuilder::conv_options(1, 1));
  const int pooled_a = b.value({1, 2, 2, 4});
  b.op(op::MAX_POOL_2D, {a}, {pooled_a}, opt::POOL_2D, TfliteBuilder::pool_options(0, 2, 2));
  const int pooled_in = b.value({1, 2, 2, 2});
  b.op(op::MAX_POOL_2D, {in}, {pooled_in}, opt::POOL_2D, TfliteBuilder::pool_options(0, 2, 2));
  const int pads = b.constant_i32({4, 2}, {0, 0, 0, 0, 0, 0, 0, 2});
  const int padded = b.value({1, 2, 2, 4});
  b.op(op::PAD, {pooled_in, pads}, {padded}, opt::PAD, TfliteBuilder::empty_options());
  const int sum = b.value({1, 2, 2, 4});
  b.op(op::ADD, {pooled_a, padded}, {sum}, opt::ADD, TfliteBuilder::scalar_options<std::int8_t>(0, 0));
  const int slope = b.weights_f16({1, 1, 4}, {0.25f, 0.5f, 0.75f, 0.5f});
  const int prelu = b.value({1, 2, 2, 4});
  b.op(op::PRELU, {sum, slope}, {prelu});
  const int size = b.constant_i32({2}, {4, 4});
  const int up = b.value({1, 4, 4, 4});
  b.op(op::RESIZE_BILINEAR, {prelu, size}, {up}, opt::RESIZE_BILINEAR, TfliteBuilder::resize_options(false, true));
  const int shape = b.constant_i32({3}, {1, -1, 2});
  const int r1 = b.value({1, 32, 2});
  b.op(op::RESHAPE, {up, shape}, {r1});
  const int r2 = b.value({1, 32, 2});
  b.op(op::RESHAPE, {a, shape}, {r2});
  const int out = b.value({1, 64, 2});
  b.op(op::CONCATENATION, {r1, r2}, {out}, opt::CONCATENATION, TfliteBuilder::scalar_options<std::int32_t>(0, 1));
  return b.finish({in}, {out});
}

}  // namespace darrowin::test_support
