#pragma once
// A convolution over few input channels (the models' first layers: 5x5 or 3x3 on the
// RGB image, stride 2) on the host: each output pixel's patch is read in place, one
// kernel row at a time (a kernel row of a patch is contiguous in NHWC), and multiplied
// by the filter in the 1x1-convolution register tile. XNNPACK's version of these layers
// builds an indirection buffer and barely gains from a second thread. Only for CPUs
// with AVX-512F.
#include <pthreadpool.h>

#include <cstddef>

#include "darrowin/vision/inference/aligned_buffer.h"

namespace darrowin {

struct PatchShape {
  int in_height = 0;
  int in_width = 0;
  int in_channels = 0;
  int out_height = 0;
  int out_width = 0;
  int out_channels = 0;
  int kernel_height = 0;
  int kernel_width = 0;
  int stride = 1;
  int pad_top = 0;  // zero rows in front of the input (TensorFlow's SAME puts the odd one after)
  int pad_left = 0;
  float min = 0.0f;  // output clamp
  float max = 0.0f;
};

class PatchConvolution {
 public:
  // `filter` is TFLite's [out_channels][kernel_height][kernel_width][in_channels] and
  // `bias` [out_channels] (nullptr: zero); both are copied. Throws
  // std::invalid_argument unless supported(shape).
  PatchConvolution(const PatchShape& shape, const float* filter, const float* bias);

  // True when the host can run `shape`: an AVX-512F CPU and sizes that agree.
  static bool supported(const PatchShape& shape);

  // out[out_height, out_width, out_channels] from in[in_height, in_width, in_channels]
  // on `pool` (nullptr: the calling thread).
  void run(const float* in, float* out, pthreadpool_t pool) const;

 private:
  struct Job;
  static void run_rows(void* job, std::size_t first_row, std::size_t rows);

  PatchShape _shape;
  int _blocks;             // 32-channel weight slices, the last one zero-padded
  AlignedBuffer _weights;  // [blocks][kernel_height][kernel_width * in_channels][32]
  AlignedBuffer _bias;     // [blocks * 32]
};

}  // namespace darrowin
