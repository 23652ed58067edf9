#pragma once
// A depthwise convolution and the 1x1 convolution after it as one host kernel,
// optionally adding a skip tensor and applying a PReLU:
//   y = [PReLU](conv1x1(depthwise(x)) [+ skip])
// This is the palm model's residual block (skip = x, PReLU) and the depthwise and
// projection layers of the landmark model's inverted residuals (skip = the block's
// input, or none after a stride-2 depthwise). It runs a band of rows at a time, so the
// depthwise output lives only in a small per-thread scratch instead of going through
// memory. The 1x1 convolution is PointwiseConvolution's product, with the addition and
// the PReLU as its last step. Only for CPUs with AVX-512F.
#include <pthreadpool.h>

#include <cstddef>

#include "darrowin/vision/inference/depthwise_convolution.h"
#include "darrowin/vision/inference/pointwise_convolution.h"

namespace darrowin {

class ResidualBlock {
 public:
  // The depthwise convolution `depthwise` with its [kernel, kernel, C] filter and [C]
  // bias; the 1x1 convolution's filter is [out_channels][C] (TFLite's [O,1,1,I]) with
  // an [out_channels] bias; `slope` has out_channels values, or is nullptr for no
  // PReLU. All are copied; a null bias is zero. Throws std::invalid_argument unless
  // block_supported(depthwise).
  ResidualBlock(const DepthwiseShape& depthwise, const float* depthwise_filter, const float* depthwise_bias,
                int out_channels, const float* conv_filter, const float* conv_bias, const float* slope);

  // True when the host can run a block on `depthwise`.
  static bool block_supported(const DepthwiseShape& depthwise);

  // y = [PReLU](conv1x1(depthwise(x)) [+ skip]) on `pool` (nullptr: the calling
  // thread). `skip` (or nullptr) and y have the block's output shape; y must not
  // overlap x or skip.
  void run(const float* x, const float* skip, float* y, pthreadpool_t pool) const;

 private:
  struct Job;
  static void run_rows(void* job, std::size_t first_row, std::size_t rows);

  DepthwiseConvolution _depthwise;
  PointwiseConvolution _projection;
  int _out_channels;
  std::size_t _rows_per_task;
};

}  // namespace darrowin
