#pragma once
// out = PReLU(a + b) on NHWC float tensors of one shape, with one slope per channel:
// the palm model's residual join, also as a plain addition or a plain PReLU. One pass
// over memory instead of XNNPACK's two, and split across the pool (XNNPACK runs these
// elementwise operators on one thread). Like the host depthwise kernel, only built for
// CPUs with AVX-512F.
#include <pthreadpool.h>

#include <cstddef>

#include "darrowin/vision/inference/aligned_buffer.h"

namespace darrowin {

class AddPrelu {
 public:
  // `pixels` positions of `channels` values each; `slope` has `channels` values and is
  // copied, or is nullptr for an addition alone. Requires host_depthwise_available()
  // (the same CPU feature).
  AddPrelu(std::size_t pixels, std::size_t channels, const float* slope);

  // Runs on `pool` (nullptr: the calling thread). `b` is nullptr for a PReLU alone
  // (which needs a slope). `out` may be `a` or `b`.
  void run(const float* a, const float* b, float* out, pthreadpool_t pool) const;

 private:
  struct Job;
  static void run_pixels(void* job, std::size_t first, std::size_t count);

  std::size_t _pixels;
  std::size_t _channels;
  AlignedBuffer _slope;
};

}  // namespace darrowin
