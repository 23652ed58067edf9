#pragma once
// The register tile shared by the host's 1x1-convolution kernels: M pixels times 32
// output channels, accumulated in 2*M AVX-512 registers while one [k][32] row of the
// packed weights is loaded per step. The code is compiled for AVX-512 and must only run
// behind a CPU check (host_depthwise_available()).
#include <cstddef>
#include <cstring>

#include "darrowin/vision/inference/aligned_buffer.h"

namespace darrowin::pointwise {

inline constexpr int BLOCK_N = 32;  // output channels per tile (two registers)
inline constexpr int TILE_M = 6;    // pixels per tile: 12 accumulators, 2 weight registers

// How many 32-channel slices `channels` outputs take.
inline int slices(int channels) { return (channels + BLOCK_N - 1) / BLOCK_N; }

// A filter of `channels` rows of k values ([out][k], TFLite's [O, ..., I] order) packed
// for the tile: [slices][k][32], the channels past the last one zero.
inline AlignedBuffer pack_filter(const float* filter, int channels, std::size_t k) {
  AlignedBuffer packed(static_cast<std::size_t>(slices(channels)) * BLOCK_N * k * sizeof(float));  // zeroed
  auto* out = packed.as<float>();
  for (std::size_t n = 0; n < static_cast<std::size_t>(channels); ++n) {
    const std::size_t slice = n / BLOCK_N, lane = n % BLOCK_N;
    for (std::size_t i = 0; i < k; ++i) out[(slice * k + i) * BLOCK_N + lane] = filter[n * k + i];
  }
  return packed;
}

// `channels` per-channel values (nullptr: zeros), zero-padded to whole slices.
inline AlignedBuffer pad_to_slices(const float* values, int channels) {
  AlignedBuffer padded(static_cast<std::size_t>(slices(channels)) * BLOCK_N * sizeof(float));  // zeroed
  if (values != nullptr) std::memcpy(padded.data(), values, static_cast<std::size_t>(channels) * sizeof(float));
  return padded;
}

}  // namespace darrowin::pointwise

#include "darrowin/vision/inference/x86_kernels.h"

#ifdef DARROWIN_X86_KERNELS

namespace darrowin::pointwise {

// acc += sum over k of a[m][k] * w[k][0..31], for M pixels whose k_count inputs start
// `a_stride` floats apart. `w` is 64-byte aligned.
template <int M>
__attribute__((target("avx512f"), always_inline)) inline void accumulate_more(const float* a,
                                                                               std::ptrdiff_t a_stride, int k_count,
                                                                               const float* w, __m512 (&acc0)[M],
                                                                               __m512 (&acc1)[M]) {
  for (int k = 0; k < k_count; ++k) {
    const __m512 w0 = _mm512_load_ps(w + k * BLOCK_N), w1 = _mm512_load_ps(w + k * BLOCK_N + 16);
#pragma GCC unroll 6
    for (int m = 0; m < M; ++m) {
      const __m512 v = _mm512_set1_ps(a[m * a_stride + k]);
      acc0[m] = _mm512_fmadd_ps(v, w0, acc0[m]);
      acc1[m] = _mm512_fmadd_ps(v, w1, acc1[m]);
    }
  }
}

// acc = bias + sum over k of a[m][k] * w[k][0..31] (see accumulate_more).
template <int M>
__attribute__((target("avx512f"), always_inline)) inline void accumulate(const float* a, std::ptrdiff_t a_stride,
                                                                          int k_count, const float* w,
                                                                          const float* bias, __m512 (&acc0)[M],
                                                                          __m512 (&acc1)[M]) {
  const __m512 b0 = _mm512_loadu_ps(bias), b1 = _mm512_loadu_ps(bias + 16);
#pragma GCC unroll 6
  for (int m = 0; m < M; ++m) acc0[m] = b0, acc1[m] = b1;
  accumulate_more<M>(a, a_stride, k_count, w, acc0, acc1);
}

// The last step of a tile, for M pixels whose outputs lie `stride` floats apart and
// `valid` of the slice's 32 channels exist: + skip (SKIP), PReLU with the slice's
// slopes (PRELU), clamp to [lo, hi], store.
template <int M, bool SKIP, bool PRELU>
__attribute__((target("avx512f"), always_inline)) inline void finish(__m512 (&acc0)[M], __m512 (&acc1)[M],
                                                                      const float* skip, const float* slope,
                                                                      __m512 lo, __m512 hi, float* y,
                                                                      std::ptrdiff_t stride, int valid) {
  const __mmask16 m0 = simd::lanes(valid), m1 = simd::lanes(valid - simd::LANES);
  const __m512 s0 = PRELU ? _mm512_loadu_ps(slope) : lo, s1 = PRELU ? _mm512_loadu_ps(slope + 16) : lo;
#pragma GCC unroll 6
  for (int m = 0; m < M; ++m) {
    __m512 r0 = acc0[m], r1 = acc1[m];
    if (SKIP) {
      r0 = _mm512_add_ps(r0, _mm512_maskz_loadu_ps(m0, skip + m * stride));
      r1 = _mm512_add_ps(r1, _mm512_maskz_loadu_ps(m1, skip + m * stride + 16));
    }
    if (PRELU) {
      r0 = simd::prelu(r0, s0);
      r1 = simd::prelu(r1, s1);
    }
    _mm512_mask_storeu_ps(y + m * stride, m0, _mm512_min_ps(_mm512_max_ps(r0, lo), hi));
    _mm512_mask_storeu_ps(y + m * stride + 16, m1, _mm512_min_ps(_mm512_max_ps(r1, lo), hi));
  }
}

}  // namespace darrowin::pointwise

#endif
