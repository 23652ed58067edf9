#pragma once
// The palm model's residual block as one host kernel:
//   y = PReLU(conv1x1(depthwise(x)) + x)
// computed a band of rows at a time, so the depthwise output and the convolution's sum
// live only in a small per-thread scratch instead of going through memory between four
// operators. The 1x1 convolution is a register-tiled AVX-512 matrix product with the
// addition and the PReLU applied as its last step. Only for CPUs with AVX-512F.
#include <pthreadpool.h>

#include <cstddef>

#include "darrowin/vision/inference/aligned_buffer.h"
#include "darrowin/vision/inference/depthwise_convolution.h"

namespace darrowin {

class ResidualBlock {
 public:
  // The depthwise convolution `depthwise` with its [kernel, kernel, C] filter and [C]
  // bias (stride 1, the same C in and out); the 1x1 convolution's filter is
  // [C out][C in] (TFLite's [O,1,1,I]) with a [C] bias, and `slope` has C values.
  // All are copied; a null bias is zero. Throws std::invalid_argument unless
  // block_supported(depthwise) says yes.
  ResidualBlock(const DepthwiseShape& depthwise, const float* depthwise_filter, const float* depthwise_bias,
                const float* conv_filter, const float* conv_bias, const float* slope);

  // True when the host can run such a block for `shape` (channels a multiple of 32).
  static bool block_supported(const DepthwiseShape& shape);

  // y = PReLU(conv1x1(depthwise(x)) + x) on `pool` (nullptr: the calling thread).
  // x and y are [H, W, C]; they must not overlap.
  void run(const float* x, float* y, pthreadpool_t pool) const;

 private:
  struct Job;
  static void run_rows(void* job, std::size_t first_row, std::size_t rows);

  DepthwiseConvolution _depthwise;
  int _channels;
  std::size_t _rows_per_task;
  AlignedBuffer _weights;  // [C / 32][C in][32]: 32 output channels of the 1x1 convolution at a time
  AlignedBuffer _bias;
  AlignedBuffer _slope;
};

}  // namespace darrowin
