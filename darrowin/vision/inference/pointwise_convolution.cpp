/*
 * Multiplies pixels by a 1x1 filter packed into 32-channel slices, adds the bias, optionally adds
 * a skip tensor and applies a PReLU, then clamps. The constructor packs the filter, bias and
 * slopes. run() divides the pixels into bands of whole tiles across the pool, and for small layers
 * divides the output slices too; run_tile() passes each band to multiply_slices(). multiply() runs
 * every slice over a caller-given pixel count on the calling thread. multiply_slices() picks a
 * tile kernel built for the skip and PReLU case and feeds it TILE_M pixels at a time, with a
 * shorter tile for the remainder.
 */
#include "darrowin/vision/inference/pointwise_convolution.h"

#include <algorithm>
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
// Below 384 pixels (eight tasks of 48), run() gives each task a single weight slice.
constexpr std::size_t SMALL_LAYER_PIXELS = 8 * PIXELS_PER_TASK;

#ifdef DARROWIN_X86_KERNELS
// M pixels x one 32-channel slice: the product, then + skip and PReLU as asked, the
// clamp, and the store of the `valid` channels of the slice that exist.
template <int M, bool SKIP, bool PRELU>
__attribute__((target("avx512f"))) void tile(const float* a, std::ptrdiff_t a_stride, int k_count, const float* w,
                                             const float* bias, const float* slope, const float* skip, __m512 lo,
                                             __m512 hi, float* y, std::ptrdiff_t y_stride, int valid) {
  __m512 acc0[M], acc1[M];
  pointwise::accumulate<M>(a, a_stride, k_count, w, bias, acc0, acc1);
  pointwise::finish<M, SKIP, PRELU>(acc0, acc1, skip, slope, lo, hi, y, y_stride, valid);
}

using TileKernel = void (*)(const float*, std::ptrdiff_t, int, const float*, const float*, const float*,
                            const float*, __m512, __m512, float*, std::ptrdiff_t, int);

// Kernels indexed by the number of pixels in the tile, 1 to TILE_M; entry 0 is never called,
// because every tile has at least one pixel.
template <bool SKIP, bool PRELU>
constexpr TileKernel TILES[TILE_M + 1] = {nullptr,
                                          tile<1, SKIP, PRELU>,
                                          tile<2, SKIP, PRELU>,
                                          tile<3, SKIP, PRELU>,
                                          tile<4, SKIP, PRELU>,
                                          tile<5, SKIP, PRELU>,
                                          tile<6, SKIP, PRELU>};

const TileKernel* tiles_for(bool skip, bool prelu) {
  if (skip) return prelu ? TILES<true, true> : TILES<true, false>;
  return prelu ? TILES<false, true> : TILES<false, false>;
}
#endif

}  // namespace

struct PointwiseConvolution::Job {
  const PointwiseConvolution* self;
  const float* in;
  float* out;
};

PointwiseConvolution::PointwiseConvolution(std::size_t pixels, int in_channels, int out_channels,
                                           const float* filter, const float* bias, float min, float max,
                                           const float* slope)
    : _pixels(pixels),
      _in_channels(in_channels),
      _out_channels(out_channels),
      _blocks(pointwise::slices(out_channels)),
      _min(min),
      _max(max),
      _prelu(slope != nullptr) {
  if (!host_depthwise_available() || in_channels <= 0 || out_channels <= 0) {
    throw std::invalid_argument("pointwise convolution not supported by the host");
  }
  _weights = pointwise::pack_filter(filter, out_channels, static_cast<std::size_t>(in_channels));
  _bias = pointwise::pad_to_slices(bias, out_channels);
  // With no slope, the padded slopes are zeros and stay unused, since _prelu is false.
  _slope = pointwise::pad_to_slices(slope, out_channels);
}

#ifdef DARROWIN_X86_KERNELS
__attribute__((target("avx512f"))) void PointwiseConvolution::multiply_slices(const float* in, const float* skip,
                                                                              float* out, int first_block, int blocks,
                                                                              std::size_t first_pixel,
                                                                              std::size_t pixels) const {
  const TileKernel* tiles = tiles_for(skip != nullptr, _prelu);
  const int k = _in_channels, n = _out_channels;
  const __m512 lo = _mm512_set1_ps(_min), hi = _mm512_set1_ps(_max);
  // One slice of the weights at a time stays in cache while the band's pixels pass.
  for (int block = first_block; block < first_block + blocks; ++block) {
    // Slice `block` of the packed weights: k rows of 32 floats.
    const float* w = _weights.as<float>() + static_cast<std::size_t>(block) * k * BLOCK_N;
    const float* bias = _bias.as<float>() + block * BLOCK_N;
    const float* slope = _slope.as<float>() + block * BLOCK_N;
    const int valid = std::min(BLOCK_N, n - block * BLOCK_N);
    for (std::size_t p = first_pixel; p < first_pixel + pixels; p += TILE_M) {
      // Full tiles of 6 pixels, then the remainder: 20 pixels run as 6, 6, 6 and 2.
      const int m = static_cast<int>(std::min<std::size_t>(TILE_M, first_pixel + pixels - p));
      // Offset of the tile's first output value, which is also its first skip value: pixel p's row
      // of n channels, then the slice's first channel.
      const std::size_t at = p * static_cast<std::size_t>(n) + static_cast<std::size_t>(block) * BLOCK_N;
      // Input pixels lie k floats apart, and each contributes all k values; outputs lie n floats
      // apart.
      tiles[m](in + p * k, k, k, w, bias, slope, skip ? skip + at : nullptr, lo, hi, out + at, n, valid);
    }
  }
}
#else
// Without the x86 kernels compiled in, this writes nothing.
void PointwiseConvolution::multiply_slices(const float*, const float*, float*, int, int, std::size_t,
                                           std::size_t) const {}
#endif

// pthreadpool's 2D tile callback, whose arguments come in this order: pixel start, block start,
// pixel count, block count.
void PointwiseConvolution::run_tile(void* context, std::size_t first_pixel, std::size_t first_block,
                                    std::size_t pixels, std::size_t blocks) {
  const auto& job = *static_cast<const Job*>(context);
  job.self->multiply_slices(job.in, nullptr, job.out, static_cast<int>(first_block), static_cast<int>(blocks),
                            first_pixel, pixels);
}

void PointwiseConvolution::run(const float* in, float* out, pthreadpool_t pool) const {
  Job job{this, in, out};
  const auto blocks = static_cast<std::size_t>(_blocks);
  // Bands of about PIXELS_PER_TASK pixels, in whole tiles; small layers are also split
  // by weight slices so both threads get work.
  const std::size_t bands = (_pixels + PIXELS_PER_TASK - 1) / PIXELS_PER_TASK;
  // The band height is rounded up to whole tiles. 1000 pixels give 21 bands of 48. 100 pixels give
  // 3 bands; ceil(100 / 3) = 34, rounded up to 36.
  const std::size_t band = ((_pixels + bands - 1) / bands + TILE_M - 1) / TILE_M * TILE_M;
  const bool small = _pixels < SMALL_LAYER_PIXELS;
  // Each run_tile call gets at most `band` pixels, and either one slice (small layers) or all
  // slices; the ranges at the ends are shorter.
  pthreadpool_parallelize_2d_tile_2d(pool, &PointwiseConvolution::run_tile, &job, _pixels, blocks, band,
                                     small ? 1 : blocks, PTHREADPOOL_FLAG_DISABLE_DENORMALS);
}

void PointwiseConvolution::multiply(const float* in, const float* skip, float* out, std::size_t pixels) const {
  // Unlike run(), the pixel count comes from the caller, not from the constructor.
  multiply_slices(in, skip, out, 0, _blocks, 0, pixels);
}

}  // namespace darrowin
