#include "darrowin/vision/inference/residual_block.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "darrowin/vision/inference/pointwise_tile_avx512.h"

namespace darrowin {
namespace {

using pointwise::BLOCK_N;
using pointwise::TILE_M;

#ifdef DARROWIN_X86_KERNELS

// M pixels x one 32-channel slice: the 1x1 convolution of the band `a` (pixels
// `a_stride` apart), then + skip and PReLU as asked, stored to y (pixels `y_stride`
// apart); `valid` channels of the slice exist.
template <int M, bool SKIP, bool PRELU>
__attribute__((target("avx512f"))) void tile(const float* a, std::ptrdiff_t a_stride, int k_count, const float* w,
                                             const float* bias, const float* slope, const float* skip, float* y,
                                             std::ptrdiff_t y_stride, int valid) {
  __m512 acc0[M], acc1[M];
  pointwise::accumulate<M>(a, a_stride, k_count, w, bias, acc0, acc1);
  const __mmask16 m0 = valid >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << valid) - 1u);
  const __mmask16 m1 = valid >= 32   ? __mmask16(0xFFFF)
                       : valid <= 16 ? __mmask16(0)
                                     : __mmask16((1u << (valid - 16)) - 1u);
  const __m512 zero = _mm512_setzero_ps();
  const __m512 s0 = _mm512_loadu_ps(slope), s1 = _mm512_loadu_ps(slope + 16);
#pragma GCC unroll 6
  for (int m = 0; m < M; ++m) {
    __m512 r0 = acc0[m], r1 = acc1[m];
    if (SKIP) {
      r0 = _mm512_add_ps(r0, _mm512_maskz_loadu_ps(m0, skip + m * y_stride));
      r1 = _mm512_add_ps(r1, _mm512_maskz_loadu_ps(m1, skip + m * y_stride + 16));
    }
    if (PRELU) {
      r0 = _mm512_mask_mul_ps(r0, _mm512_cmp_ps_mask(r0, zero, _CMP_LT_OQ), r0, s0);
      r1 = _mm512_mask_mul_ps(r1, _mm512_cmp_ps_mask(r1, zero, _CMP_LT_OQ), r1, s1);
    }
    _mm512_mask_storeu_ps(y + m * y_stride, m0, r0);
    _mm512_mask_storeu_ps(y + m * y_stride + 16, m1, r1);
  }
}

using TileKernel = void (*)(const float*, std::ptrdiff_t, int, const float*, const float*, const float*, const float*,
                            float*, std::ptrdiff_t, int);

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

const DepthwiseShape& checked(const DepthwiseShape& shape) {
  if (!ResidualBlock::block_supported(shape)) throw std::invalid_argument("residual block not supported by the host");
  return shape;
}

}  // namespace

struct ResidualBlock::Job {
  const ResidualBlock* self;
  const float* x;
  const float* skip;
  float* y;
};

bool ResidualBlock::block_supported(const DepthwiseShape& s) {
#ifdef DARROWIN_X86_KERNELS
  return host_depthwise_available() && host_depthwise_supports(s);
#else
  (void)s;
  return false;
#endif
}

ResidualBlock::ResidualBlock(const DepthwiseShape& depthwise, const float* depthwise_filter,
                             const float* depthwise_bias, int out_channels, const float* conv_filter,
                             const float* conv_bias, const float* slope)
    : _depthwise(checked(depthwise), depthwise_filter, depthwise_bias),
      _out_channels(out_channels),
      _blocks((out_channels + BLOCK_N - 1) / BLOCK_N),
      _prelu(slope != nullptr) {
  if (out_channels <= 0) throw std::invalid_argument("residual block without output channels");
  const auto c = static_cast<std::size_t>(depthwise.channels);
  const auto n = static_cast<std::size_t>(out_channels);
  const auto padded = static_cast<std::size_t>(_blocks) * BLOCK_N;
  _weights = AlignedBuffer(padded * c * sizeof(float));  // zeroed: the padding channels stay 0
  auto* packed = _weights.as<float>();
  for (std::size_t o = 0; o < n; ++o) {
    const std::size_t block = o / BLOCK_N, lane = o % BLOCK_N;
    for (std::size_t k = 0; k < c; ++k) packed[(block * c + k) * BLOCK_N + lane] = conv_filter[o * c + k];
  }
  _bias = AlignedBuffer(padded * sizeof(float));
  if (conv_bias != nullptr) std::memcpy(_bias.data(), conv_bias, n * sizeof(float));
  _slope = AlignedBuffer(padded * sizeof(float));
  if (slope != nullptr) std::memcpy(_slope.data(), slope, n * sizeof(float));
  // About eight tasks per block, in bands of one to four rows.
  _rows_per_task = static_cast<std::size_t>(std::clamp(depthwise.out_height / 8, 1, 4));
}

void ResidualBlock::run_rows(void* context, std::size_t first_row, std::size_t rows) {
#ifdef DARROWIN_X86_KERNELS
  const auto& job = *static_cast<const Job*>(context);
  const ResidualBlock& self = *job.self;
  const DepthwiseShape& shape = self._depthwise.shape();
  const int c = shape.channels, n = self._out_channels;
  const std::size_t pixels = rows * static_cast<std::size_t>(shape.out_width);
  // The band's depthwise output: a few kilobytes, reused by each pool thread.
  thread_local std::vector<float> band;
  if (band.size() < pixels * static_cast<std::size_t>(c)) band.resize(pixels * static_cast<std::size_t>(c));
  self._depthwise.run_band(job.x, band.data(), static_cast<int>(first_row), static_cast<int>(rows));
  const std::size_t offset = first_row * static_cast<std::size_t>(shape.out_width) * static_cast<std::size_t>(n);
  const float* skip = job.skip != nullptr ? job.skip + offset : nullptr;
  float* y = job.y + offset;
  const TileKernel* tiles = tiles_for(skip != nullptr, self._prelu);
  // One 32-channel slice of the weights at a time stays in L1 while the band's pixels
  // stream past it.
  for (int block = 0; block < self._blocks; ++block) {
    const float* w = self._weights.as<float>() + static_cast<std::size_t>(block) * c * BLOCK_N;
    const float* bias = self._bias.as<float>() + block * BLOCK_N;
    const float* slope = self._slope.as<float>() + block * BLOCK_N;
    const int valid = std::min(BLOCK_N, n - block * BLOCK_N);
    for (std::size_t p = 0; p < pixels; p += TILE_M) {
      const int m = static_cast<int>(std::min<std::size_t>(TILE_M, pixels - p));
      const std::size_t at = p * static_cast<std::size_t>(n) + static_cast<std::size_t>(block) * BLOCK_N;
      tiles[m](band.data() + p * static_cast<std::size_t>(c), c, c, w, bias, slope, skip ? skip + at : nullptr, y + at, n,
               valid);
    }
  }
#else
  (void)context, (void)first_row, (void)rows;
#endif
}

void ResidualBlock::run(const float* x, const float* skip, float* y, pthreadpool_t pool) const {
  Job job{this, x, skip, y};
  pthreadpool_parallelize_1d_tile_1d(pool, &ResidualBlock::run_rows, &job,
                                     static_cast<std::size_t>(_depthwise.shape().out_height), _rows_per_task,
                                     PTHREADPOOL_FLAG_DISABLE_DENORMALS);
}

}  // namespace darrowin
