#pragma once
// What the host kernels need from the compiler: AVX-512 intrinsics, compiled per
// function with target("avx512f") and only called behind host_depthwise_available().
// DARROWIN_X86_KERNELS is defined where they exist (GCC-compatible x86 compilers).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DARROWIN_X86_KERNELS 1
// GCC 12 reports the deliberately undefined lanes inside the AVX-512 min/max
// intrinsics as uninitialized; only kernel translation units include this header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace darrowin::simd {

inline constexpr int LANES = 16;  // floats per AVX-512 register

// The mask of the first `count` lanes (none for count <= 0, all from 16 on).
inline __mmask16 lanes(int count) {
  return count >= LANES ? __mmask16(0xFFFF) : count <= 0 ? __mmask16(0) : __mmask16((1u << count) - 1u);
}

// PReLU: v where v >= 0, v * slope below.
__attribute__((target("avx512f"), always_inline)) inline __m512 prelu(__m512 v, __m512 slope) {
  return _mm512_mask_mul_ps(v, _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ), v, slope);
}

}  // namespace darrowin::simd
#endif
