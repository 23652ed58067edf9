#pragma once
// The register tile shared by the host's 1x1-convolution kernels: M pixels times 32
// output channels, accumulated in 2*M AVX-512 registers while one [k][32] row of the
// packed weights is loaded per step. The code is compiled for AVX-512 and must only run
// behind a CPU check (host_depthwise_available()).
#include <cstddef>

namespace darrowin::pointwise {

inline constexpr int BLOCK_N = 32;  // output channels per tile (two registers)
inline constexpr int TILE_M = 6;    // pixels per tile: 12 accumulators, 2 weight registers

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

// Stores clamp(acc) for M pixels `stride` floats apart; `valid` of the 32 channels.
template <int M>
__attribute__((target("avx512f"), always_inline)) inline void store_clamped(const __m512 (&acc0)[M],
                                                                             const __m512 (&acc1)[M], __m512 lo,
                                                                             __m512 hi, float* y,
                                                                             std::ptrdiff_t stride, int valid) {
  const __mmask16 m0 = valid >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << valid) - 1u);
  const __mmask16 m1 = valid >= 32   ? __mmask16(0xFFFF)
                       : valid <= 16 ? __mmask16(0)
                                     : __mmask16((1u << (valid - 16)) - 1u);
#pragma GCC unroll 6
  for (int m = 0; m < M; ++m) {
    _mm512_mask_storeu_ps(y + m * stride, m0, _mm512_min_ps(_mm512_max_ps(acc0[m], lo), hi));
    _mm512_mask_storeu_ps(y + m * stride + 16, m1, _mm512_min_ps(_mm512_max_ps(acc1[m], lo), hi));
  }
}

}  // namespace darrowin::pointwise

#endif
