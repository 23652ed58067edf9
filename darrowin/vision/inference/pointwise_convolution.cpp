#include "darrowin/vision/inference/pointwise_convolution.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "darrowin/vision/inference/depthwise_convolution.h"
#include "darrowin/vision/inference/pointwise_tile_avx512.h"

namespace darrowin {
namespace {

using pointwise::BLOCK_N;
using pointwise::TILE_M;

// Pixels per task: a multiple of the tile, enough tasks for two threads to balance.
// Layers with fewer pixels than a few tasks' worth are split by weight slices instead.
constexpr std::size_t PIXELS_PER_TASK = 8 * TILE_M;
constexpr std::size_t SMALL_LAYER_PIXELS = 8 * PIXELS_PER_TASK;

#ifdef DARROWIN_X86_KERNELS
// M pixels x one 32-channel slice, clamped; `valid` output channels of the slice are
// stored (the last slice of a layer may be partial).
template <int M>
__attribute__((target("avx512f"))) void tile(const float* a, std::ptrdiff_t a_stride, int k_count, const float* w,
                                             const float* bias, __m512 lo, __m512 hi, float* y,
                                             std::ptrdiff_t y_stride, int valid) {
  __m512 acc0[M], acc1[M];
  pointwise::accumulate<M>(a, a_stride, k_count, w, bias, acc0, acc1);
  pointwise::store_clamped<M>(acc0, acc1, lo, hi, y, y_stride, valid);
}

using TileKernel = void (*)(const float*, std::ptrdiff_t, int, const float*, const float*, __m512, __m512, float*,
                            std::ptrdiff_t, int);
constexpr TileKernel TILES[TILE_M + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

__attribute__((target("avx512f"))) void multiply_band(const float* in, float* out, const float* weights,
                                                      const float* bias, int k_count, int n_count, int first_block,
                                                      int blocks, float min, float max, std::size_t first,
                                                      std::size_t count) {
  const __m512 lo = _mm512_set1_ps(min), hi = _mm512_set1_ps(max);
  // One slice of the weights at a time stays in cache while the band's pixels pass.
  for (int block = first_block; block < first_block + blocks; ++block) {
    const float* w = weights + static_cast<std::size_t>(block) * k_count * BLOCK_N;
    const int valid = std::min(BLOCK_N, n_count - block * BLOCK_N);
    for (std::size_t p = first; p < first + count; p += TILE_M) {
      const int m = static_cast<int>(std::min<std::size_t>(TILE_M, first + count - p));
      TILES[m](in + p * k_count, k_count, k_count, w, bias + block * BLOCK_N, lo, hi, out + p * n_count + block * BLOCK_N,
               n_count, valid);
    }
  }
}
#endif

}  // namespace

struct PointwiseConvolution::Job {
  const PointwiseConvolution* self;
  const float* in;
  float* out;
};

PointwiseConvolution::PointwiseConvolution(std::size_t pixels, int in_channels, int out_channels,
                                           const float* filter, const float* bias, float min, float max)
    : _pixels(pixels),
      _in_channels(in_channels),
      _out_channels(out_channels),
      _blocks((out_channels + BLOCK_N - 1) / BLOCK_N),
      _min(min),
      _max(max) {
  if (!host_depthwise_available() || in_channels <= 0 || out_channels <= 0) {
    throw std::invalid_argument("pointwise convolution not supported by the host");
  }
  const auto k = static_cast<std::size_t>(in_channels);
  const auto padded = static_cast<std::size_t>(_blocks) * BLOCK_N;
  _weights = AlignedBuffer(padded * k * sizeof(float));  // zeroed: the padding channels stay 0
  auto* packed = _weights.as<float>();
  for (std::size_t n = 0; n < static_cast<std::size_t>(out_channels); ++n) {
    const std::size_t block = n / BLOCK_N, lane = n % BLOCK_N;
    for (std::size_t i = 0; i < k; ++i) packed[(block * k + i) * BLOCK_N + lane] = filter[n * k + i];
  }
  _bias = AlignedBuffer(padded * sizeof(float));
  if (bias != nullptr) std::memcpy(_bias.data(), bias, static_cast<std::size_t>(out_channels) * sizeof(float));
}

void PointwiseConvolution::run_tile(void* context, std::size_t first_pixel, std::size_t first_block,
                                    std::size_t pixels, std::size_t blocks) {
#ifdef DARROWIN_X86_KERNELS
  const auto& job = *static_cast<const Job*>(context);
  const PointwiseConvolution& self = *job.self;
  multiply_band(job.in, job.out, self._weights.as<float>(), self._bias.as<float>(), self._in_channels,
                self._out_channels, static_cast<int>(first_block), static_cast<int>(blocks), self._min, self._max,
                first_pixel, pixels);
#else
  (void)context, (void)first_pixel, (void)first_block, (void)pixels, (void)blocks;
#endif
}

void PointwiseConvolution::run(const float* in, float* out, pthreadpool_t pool) const {
  Job job{this, in, out};
  const auto blocks = static_cast<std::size_t>(_blocks);
  // Bands of about PIXELS_PER_TASK pixels, in whole tiles; small layers are also split
  // by weight slices so both threads get work.
  const std::size_t bands = (_pixels + PIXELS_PER_TASK - 1) / PIXELS_PER_TASK;
  const std::size_t band = ((_pixels + bands - 1) / bands + TILE_M - 1) / TILE_M * TILE_M;
  const bool small = _pixels < SMALL_LAYER_PIXELS;
  pthreadpool_parallelize_2d_tile_2d(pool, &PointwiseConvolution::run_tile, &job, _pixels, blocks, band,
                                     small ? 1 : blocks, PTHREADPOOL_FLAG_DISABLE_DENORMALS);
}

}  // namespace darrowin
