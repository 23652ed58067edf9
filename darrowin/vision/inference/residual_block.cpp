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

// M pixels x 32 output channels: the 1x1 convolution of the band `a` (rows `stride`
// apart), then + skip and PReLU, stored to y (rows `stride` apart as well).
template <int M>
__attribute__((target("avx512f"))) void tile(const float* a, int k_count, const float* w, const float* bias,
                                             const float* slope, const float* skip, float* y,
                                             std::ptrdiff_t stride) {
  __m512 acc0[M], acc1[M];
  pointwise::accumulate<M>(a, stride, k_count, w, bias, acc0, acc1);
  const __m512 zero = _mm512_setzero_ps();
  const __m512 s0 = _mm512_loadu_ps(slope), s1 = _mm512_loadu_ps(slope + 16);
#pragma GCC unroll 6
  for (int m = 0; m < M; ++m) {
    __m512 r0 = _mm512_add_ps(acc0[m], _mm512_loadu_ps(skip + m * stride));
    __m512 r1 = _mm512_add_ps(acc1[m], _mm512_loadu_ps(skip + m * stride + 16));
    r0 = _mm512_mask_mul_ps(r0, _mm512_cmp_ps_mask(r0, zero, _CMP_LT_OQ), r0, s0);
    r1 = _mm512_mask_mul_ps(r1, _mm512_cmp_ps_mask(r1, zero, _CMP_LT_OQ), r1, s1);
    _mm512_storeu_ps(y + m * stride, r0);
    _mm512_storeu_ps(y + m * stride + 16, r1);
  }
}

using TileKernel = void (*)(const float*, int, const float*, const float*, const float*, const float*, float*,
                            std::ptrdiff_t);
constexpr TileKernel TILES[TILE_M + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};
#endif

const DepthwiseShape& checked(const DepthwiseShape& shape) {
  if (!ResidualBlock::block_supported(shape)) throw std::invalid_argument("residual block not supported by the host");
  return shape;
}

}  // namespace

struct ResidualBlock::Job {
  const ResidualBlock* self;
  const float* x;
  float* y;
};

bool ResidualBlock::block_supported(const DepthwiseShape& s) {
#ifdef DARROWIN_X86_KERNELS
  return host_depthwise_available() && host_depthwise_supports(s) && s.stride == 1 &&
         s.channels % pointwise::BLOCK_N == 0 &&
         s.out_height == s.in_height && s.out_width == s.in_width;
#else
  (void)s;
  return false;
#endif
}

ResidualBlock::ResidualBlock(const DepthwiseShape& depthwise, const float* depthwise_filter,
                             const float* depthwise_bias, const float* conv_filter, const float* conv_bias,
                             const float* slope)
    : _depthwise(checked(depthwise), depthwise_filter, depthwise_bias), _channels(depthwise.channels) {
  const auto c = static_cast<std::size_t>(_channels);
  _weights = AlignedBuffer(c * c * sizeof(float));
  auto* packed = _weights.as<float>();
  for (std::size_t block = 0; block < c / BLOCK_N; ++block) {
    for (std::size_t k = 0; k < c; ++k) {
      for (std::size_t j = 0; j < BLOCK_N; ++j) {
        packed[(block * c + k) * BLOCK_N + j] = conv_filter[(block * BLOCK_N + j) * c + k];
      }
    }
  }
  _bias = AlignedBuffer(c * sizeof(float));
  if (conv_bias != nullptr) std::memcpy(_bias.data(), conv_bias, c * sizeof(float));
  _slope = AlignedBuffer(c * sizeof(float));
  std::memcpy(_slope.data(), slope, c * sizeof(float));
  // About eight tasks per block, in bands of one to four rows.
  _rows_per_task = static_cast<std::size_t>(std::clamp(depthwise.out_height / 8, 1, 4));
}

void ResidualBlock::run_rows(void* context, std::size_t first_row, std::size_t rows) {
#ifdef DARROWIN_X86_KERNELS
  const auto& job = *static_cast<const Job*>(context);
  const ResidualBlock& self = *job.self;
  const DepthwiseShape& shape = self._depthwise.shape();
  const int c = self._channels;
  const std::size_t pixels = rows * static_cast<std::size_t>(shape.out_width);
  // The band's depthwise output: a few kilobytes, reused by each pool thread.
  thread_local std::vector<float> band;
  if (band.size() < pixels * static_cast<std::size_t>(c)) band.resize(pixels * static_cast<std::size_t>(c));
  self._depthwise.run_band(job.x, band.data(), static_cast<int>(first_row), static_cast<int>(rows));
  const std::size_t offset = first_row * static_cast<std::size_t>(shape.out_width) * static_cast<std::size_t>(c);
  const float* skip = job.x + offset;
  float* y = job.y + offset;
  // One 32-channel slice of the weights at a time stays in L1 while the band's pixels
  // stream past it.
  for (int block = 0; block < c / BLOCK_N; ++block) {
    const float* w = self._weights.as<float>() + static_cast<std::size_t>(block) * c * BLOCK_N;
    const float* bias = self._bias.as<float>() + block * BLOCK_N;
    const float* slope = self._slope.as<float>() + block * BLOCK_N;
    for (std::size_t p = 0; p < pixels; p += TILE_M) {
      const int m = static_cast<int>(std::min<std::size_t>(TILE_M, pixels - p));
      const std::size_t at = p * static_cast<std::size_t>(c) + static_cast<std::size_t>(block) * BLOCK_N;
      TILES[m](band.data() + p * static_cast<std::size_t>(c), c, w, bias, slope, skip + at, y + at, c);
    }
  }
#else
  (void)context, (void)first_row, (void)rows;
#endif
}

void ResidualBlock::run(const float* x, float* y, pthreadpool_t pool) const {
  Job job{this, x, y};
  pthreadpool_parallelize_1d_tile_1d(pool, &ResidualBlock::run_rows, &job,
                                     static_cast<std::size_t>(_depthwise.shape().out_height), _rows_per_task,
                                     PTHREADPOOL_FLAG_DISABLE_DENORMALS);
}

}  // namespace darrowin
