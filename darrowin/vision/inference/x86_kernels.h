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
#endif
