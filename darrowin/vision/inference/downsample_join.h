#pragma once
// The join of the palm model's stride-2 blocks as one host kernel:
//   y = PReLU(z + pad_channels(max_pool_2x2(x)))
// where the shortcut x is max-pooled 2x2 with stride 2, zero-padded from its C_in
// channels to z's C channels, and added to the block's convolution output z. One pass
// instead of XNNPACK's four, split across the pool by rows. Only for CPUs with AVX-512F.
#include <pthreadpool.h>

#include <cstddef>

#include "darrowin/vision/inference/aligned_buffer.h"

namespace darrowin {

class DownsampleJoin {
 public:
  // x is [2 * height, 2 * width, in_channels]; z and y are [height, width, channels]
  // with channels >= in_channels; `slope` has `channels` values and is copied.
  // Requires host_depthwise_available() (the same CPU feature).
  DownsampleJoin(int height, int width, int in_channels, int channels, const float* slope);

  // Runs on `pool` (nullptr: the calling thread). y must not overlap x; it may be z.
  void run(const float* x, const float* z, float* y, pthreadpool_t pool) const;

 private:
  struct Job;
  static void run_rows(void* job, std::size_t first_row, std::size_t rows);

  int _height;
  int _width;
  int _in_channels;
  int _channels;
  AlignedBuffer _slope;
};

}  // namespace darrowin
