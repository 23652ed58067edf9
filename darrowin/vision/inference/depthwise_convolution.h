#pragma once
// A 3x3 or 5x5 depthwise convolution (multiplier 1, no dilation) on NHWC float
// tensors, run on the host instead of inside XNNPACK. XNNPACK's depthwise kernels
// reload every filter tap for every output pixel; with AVX-512 all 25 taps of a
// 16-channel group fit in registers, which makes these layers about twice as fast.
// Only for CPUs with AVX-512F (host_depthwise_available(), which every host kernel
// checks): elsewhere the graph keeps XNNPACK's kernels.
#include <pthreadpool.h>

#include <cstddef>

#include "darrowin/vision/inference/aligned_buffer.h"

namespace darrowin {

struct DepthwiseShape {
  int in_height = 0;
  int in_width = 0;
  int channels = 0;
  int out_height = 0;
  int out_width = 0;
  int kernel = 0;  // square: 3 or 5
  int stride = 1;  // 1 or 2
  int pad_top = 0;
  int pad_left = 0;
  float min = 0.0f;  // output clamp
  float max = 0.0f;
};

// True when this CPU can run the host kernel (AVX-512F).
bool host_depthwise_available();

// True when the kernel handles `shape` (kernel 3 or 5, stride 1 or 2, sizes that agree).
bool host_depthwise_supports(const DepthwiseShape& shape);

class DepthwiseConvolution {
 public:
  // `filter` is [kernel, kernel, channels] (TFLite's [1,KH,KW,C]) and `bias` [channels];
  // both are copied. Requires host_depthwise_available() and host_depthwise_supports(shape).
  DepthwiseConvolution(const DepthwiseShape& shape, const float* filter, const float* bias);

  // out[out_height, out_width, channels] = clamp(conv(in) + bias). Runs on `pool`
  // (nullptr: the calling thread). `in` and `out` must not overlap.
  void run(const float* in, float* out, pthreadpool_t pool) const;

  // Output rows [first_row, first_row + rows) on the calling thread, written
  // contiguously from `band` on (row first_row at band[0]).
  void run_band(const float* in, float* band, int first_row, int rows) const;

  const DepthwiseShape& shape() const { return _shape; }

 private:
  struct Job;
  // Output rows [first_row, first_row + rows) of channel groups [first_group,
  // end_group) on the calling thread, row first_row at `band`.
  void compute(const float* in, float* band, int first_group, int end_group, int first_row, int rows) const;
  int groups() const;  // 16-channel groups

  DepthwiseShape _shape;
  AlignedBuffer _filter;  // [kernel * kernel][channels]
  AlignedBuffer _bias;
  AlignedBuffer _zero_row;  // stands in for input rows in the padding
};

}  // namespace darrowin
