#pragma once
// A 1x1 convolution (stride 1) on NHWC float tensors with its output clamp: a matrix
// product of the pixels [P, K] and the filter [N, K], run on the host's register-tiled
// AVX-512 kernel, optionally followed by the addition of a skip tensor and a PReLU.
// Split across the pool by contiguous bands of pixels, as the host depthwise kernel
// splits by rows, so consecutive layers find their input in the cache of the core that
// wrote it; layers of few pixels are split by output channels. Only for CPUs with
// AVX-512F.
#include <pthreadpool.h>

#include <cstddef>

#include "darrowin/vision/inference/aligned_buffer.h"

namespace darrowin {

class PointwiseConvolution {
 public:
  // `pixels` input pixels of `in_channels`; `filter` is [out_channels][in_channels]
  // (TFLite's [O,1,1,I]) and `bias` [out_channels] (nullptr: zero); `slope` holds
  // out_channels PReLU slopes, or is nullptr for no PReLU. All are copied. Outputs are
  // clamped to [min, max]. Requires host_depthwise_available().
  PointwiseConvolution(std::size_t pixels, int in_channels, int out_channels, const float* filter,
                       const float* bias, float min, float max, const float* slope = nullptr);

  // out[pixels, out_channels] = clamp([PReLU](in . filter^T + bias)) on `pool`
  // (nullptr: the calling thread). `in` and `out` must not overlap.
  void run(const float* in, float* out, pthreadpool_t pool) const;

  // The same with `skip` (shaped like out, or nullptr) added before the PReLU, for
  // `pixels` pixels on the calling thread.
  void multiply(const float* in, const float* skip, float* out, std::size_t pixels) const;

 private:
  struct Job;
  static void run_tile(void* job, std::size_t first_pixel, std::size_t first_block, std::size_t pixels,
                       std::size_t blocks);
  void multiply_slices(const float* in, const float* skip, float* out, int first_block, int blocks,
                       std::size_t first_pixel, std::size_t pixels) const;

  std::size_t _pixels;
  int _in_channels;
  int _out_channels;
  int _blocks;  // 32-channel weight slices, the last one zero-padded
  float _min;
  float _max;
  bool _prelu;
  AlignedBuffer _weights;  // [blocks][in_channels][32]
  AlignedBuffer _bias;     // [blocks * 32]
  AlignedBuffer _slope;    // [blocks * 32]
};

}  // namespace darrowin
