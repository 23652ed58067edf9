/*
 * Computes y = PReLU(z + max_pool_2x2(x) zero-padded in channels) in one AVX-512 pass over the
 * output. run puts the three tensor pointers and itself into a Job on its own stack, and
 * pthreadpool calls run_rows on tiles of output rows. run_rows unpacks the Job and hands the row
 * range to join_rows, which handles each output pixel in masked 16-channel vectors. Without
 * DARROWIN_X86_KERNELS, run_rows writes nothing.
 */
#include "darrowin/vision/inference/downsample_join.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "darrowin/vision/inference/depthwise_convolution.h"

#include "darrowin/vision/inference/x86_kernels.h"

namespace darrowin {
namespace {

constexpr int GROUP = 16;  // channels per AVX-512 register
// pthreadpool tile size in output rows. With an odd height the last task gets one row, e.g. height
// 7 gives tasks of 2, 2, 2 and 1.
constexpr std::size_t ROWS_PER_TASK = 2;

#ifdef DARROWIN_X86_KERNELS
using simd::lanes;

// Output row oy reads input rows 2*oy and 2*oy + 1, and x_row is the float count of one input row.
// Example: width 8, in_channels 24 gives x_row = 16 * 24 = 384, so oy = 3 starts at x + 6 * 384.
__attribute__((target("avx512f"))) void join_rows(const float* x, const float* z, float* y, const float* slope,
                                                  int width, int in_channels, int channels, int first, int count) {
  const std::ptrdiff_t x_row = static_cast<std::ptrdiff_t>(2 * width) * in_channels;
  for (int oy = first; oy < first + count; ++oy) {
    const float* top = x + 2 * oy * x_row;
    const float* bottom = top + x_row;
    for (int ox = 0; ox < width; ++ox) {
      const std::ptrdiff_t at = (static_cast<std::ptrdiff_t>(oy) * width + ox) * channels;
      const float* t = top + 2 * ox * in_channels;
      const float* b = bottom + 2 * ox * in_channels;
      // The last group may be partial. `all` limits loads and stores to the channels that remain,
      // so the tail never reads or writes past `channels`.
      for (int c = 0; c < channels; c += simd::LANES) {
        const __mmask16 all = lanes(channels - c);
        // Lanes below in_channels add the pooled shortcut; the padding lanes add zero.
        const __mmask16 pooled = lanes(in_channels - c);
        __m512 v = _mm512_maskz_loadu_ps(all, z + at + c);
        // pooled is zero for groups lying wholly in the padded channels; those skip the four
        // shortcut loads and keep z alone.
        if (pooled != 0) {
          const __m512 m = _mm512_max_ps(
              _mm512_max_ps(_mm512_maskz_loadu_ps(pooled, t + c), _mm512_maskz_loadu_ps(pooled, t + in_channels + c)),
              _mm512_max_ps(_mm512_maskz_loadu_ps(pooled, b + c), _mm512_maskz_loadu_ps(pooled, b + in_channels + c)));
          // The masked add leaves lanes outside `pooled` as they were loaded from z, which is how
          // the zero channel padding is realised.
          v = _mm512_mask_add_ps(v, pooled, v, m);
        }
        v = simd::prelu(v, _mm512_maskz_loadu_ps(all, slope + c));
        // y may be z. Each lane of z is loaded before the same lane of y is stored at the same
        // offset, so writing in place is consistent.
        _mm512_mask_storeu_ps(y + at + c, all, v);
      }
    }
  }
}
#endif

}  // namespace

// Lives on run's stack. That is enough because pthreadpool_parallelize_1d_tile_1d returns only
// after every task has finished.
struct DownsampleJoin::Job {
  const DownsampleJoin* self;
  const float* x;
  const float* z;
  float* y;
};

DownsampleJoin::DownsampleJoin(int height, int width, int in_channels, int channels, const float* slope)
    : _height(height), _width(width), _in_channels(in_channels), _channels(channels) {
  // channels < in_channels is rejected because the shortcut can only be padded up with zeros,
  // never cut down.
  if (!host_depthwise_available() || height <= 0 || width <= 0 || in_channels <= 0 || channels < in_channels) {
    throw std::invalid_argument("downsampling join not supported by the host");
  }
  // `slope` must hold `channels` floats; they are copied, so the caller's array need not outlive
  // this object.
  _slope = AlignedBuffer(static_cast<std::size_t>(channels) * sizeof(float), GROUP * sizeof(float));
  std::memcpy(_slope.data(), slope, static_cast<std::size_t>(channels) * sizeof(float));
}

// first_row and rows count output rows; they fit in int because they are bounded by _height.
void DownsampleJoin::run_rows(void* context, std::size_t first_row, std::size_t rows) {
#ifdef DARROWIN_X86_KERNELS
  const auto& job = *static_cast<const Job*>(context);
  const DownsampleJoin& self = *job.self;
  join_rows(job.x, job.z, job.y, self._slope.as<float>(), self._width, self._in_channels, self._channels,
            static_cast<int>(first_row), static_cast<int>(rows));
#else
  (void)context, (void)first_row, (void)rows;
#endif
}

void DownsampleJoin::run(const float* x, const float* z, float* y, pthreadpool_t pool) const {
  Job job{this, x, z, y};
  // Denormals are disabled on the worker threads for the duration of the call.
  pthreadpool_parallelize_1d_tile_1d(pool, &DownsampleJoin::run_rows, &job, static_cast<std::size_t>(_height),
                                     ROWS_PER_TASK, PTHREADPOOL_FLAG_DISABLE_DENORMALS);
}

}  // namespace darrowin
