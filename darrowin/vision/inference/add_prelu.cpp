/*
 * Computes PReLU(a + b), a + b alone or PReLU(a) alone over NHWC float tensors, one pass per
 * pixel. The constructor copies the per-channel slopes into aligned storage; run() packs its
 * pointers into a Job and has the pool split the pixel count into tiles; run_pixels chooses a
 * kernel instantiation from which of b and the slopes is null. Without DARROWIN_X86_KERNELS,
 * run_pixels does nothing, and the constructor already throws because host_depthwise_available()
 * is false.
 */
#include "darrowin/vision/inference/add_prelu.h"

#include <cstring>
#include <stdexcept>

#include "darrowin/vision/inference/depthwise_convolution.h"

#include "darrowin/vision/inference/x86_kernels.h"

namespace darrowin {
namespace {

constexpr std::size_t GROUP = 16;  // channels per AVX-512 register
// Pixels per task: a few kilobytes each, enough tasks for two threads to balance.
constexpr std::size_t PIXELS_PER_TASK = 64;

#ifdef DARROWIN_X86_KERNELS
template <bool ADD, bool PRELU>
__attribute__((target("avx512f"))) void add_prelu_pixels(const float* a, const float* b, float* out,
                                                          const float* slope, std::size_t channels,
                                                          std::size_t first, std::size_t count) {
  // Offsets are in floats: with 24 channels, pixel 64 starts at 1536.
  const std::size_t begin = first * channels, end = (first + count) * channels;
  for (std::size_t i = begin; i < end; i += channels) {
    for (std::size_t c = 0; c < channels; c += simd::LANES) {
      // The mask comes from the count left in the pixel, so with 24 channels the step at c = 16
      // handles the last 8.
      const __mmask16 mask = simd::lanes(static_cast<int>(channels - c));
      __m512 v = _mm512_maskz_loadu_ps(mask, a + i + c);
      if (ADD) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, b + i + c));
      if (PRELU) v = simd::prelu(v, _mm512_maskz_loadu_ps(mask, slope + c));
      _mm512_mask_storeu_ps(out + i + c, mask, v);
    }
  }
}
#endif

}  // namespace

struct AddPrelu::Job {
  const AddPrelu* self;
  const float* a;
  const float* b;
  float* out;
};

AddPrelu::AddPrelu(std::size_t pixels, std::size_t channels, const float* slope)
    : _pixels(pixels), _channels(channels) {
  if (!host_depthwise_available() || channels == 0) throw std::invalid_argument("add-PReLU not supported here");
  if (slope != nullptr) {
    // The slope buffer gets GROUP zeroed floats of slack past the channel count.
    _slope = AlignedBuffer(channels * sizeof(float), GROUP * sizeof(float));
    std::memcpy(_slope.data(), slope, channels * sizeof(float));
  }
}

void AddPrelu::run_pixels(void* context, std::size_t first, std::size_t count) {
#ifdef DARROWIN_X86_KERNELS
  const auto& job = *static_cast<const Job*>(context);
  const float* slope = job.self->_slope.empty() ? nullptr : job.self->_slope.as<float>();
  // A null b means PReLU alone, a null slope means addition alone, and both present means addition
  // then PReLU.
  const auto kernel = job.b == nullptr ? add_prelu_pixels<false, true>
                      : slope == nullptr ? add_prelu_pixels<true, false>
                                         : add_prelu_pixels<true, true>;
  kernel(job.a, job.b, job.out, slope, job.self->_channels, first, count);
#else
  (void)context, (void)first, (void)count;
#endif
}

void AddPrelu::run(const float* a, const float* b, float* out, pthreadpool_t pool) const {
  Job job{this, a, b, out};
  // Tasks of 64 pixels each: 4096 pixels make 64 tasks.
  pthreadpool_parallelize_1d_tile_1d(pool, &AddPrelu::run_pixels, &job, _pixels, PIXELS_PER_TASK,
                                     PTHREADPOOL_FLAG_DISABLE_DENORMALS);
}

}  // namespace darrowin
