#include "darrowin/vision/inference/depthwise_convolution.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "darrowin/vision/inference/x86_kernels.h"

namespace darrowin {
namespace {

constexpr int GROUP = 16;  // channels per AVX-512 register

std::size_t floats(std::size_t n) { return n * sizeof(float); }

// Output rows per task on large maps: enough tasks for two threads to balance, few
// enough that each task's weight loads stay negligible. Maps with fewer rows are split
// by channel groups instead.
constexpr std::size_t ROWS_PER_TASK = 4;
constexpr std::size_t SMALL_MAP_ROWS = 24;
constexpr std::size_t GROUPS_PER_TASK = 2;

}  // namespace

struct DepthwiseConvolution::Job {
  const DepthwiseConvolution* self;
  const float* in;
  float* out;
};

#ifdef DARROWIN_X86_KERNELS
namespace {

#define DARROWIN_AVX512 __attribute__((target("avx512f")))
#define DARROWIN_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

// One output pixel of a 16-channel group: the K*K taps times the input pixels from
// column ix0 on, plus the bias. CHECKED skips taps left or right of the input (the
// edge columns). Fully unrolled, so the taps stay in registers.
template <int K, bool FULL, bool CHECKED>
DARROWIN_AVX512_INLINE __m512 pixel(const float* const* rows, int ix0, int width, std::ptrdiff_t channels,
                                    const __m512* taps, __m512 bias, __mmask16 mask) {
  // Two accumulators halve the dependency chain of the fused multiply-adds.
  __m512 a0 = bias, a1 = _mm512_setzero_ps();
#pragma GCC unroll 5
  for (int ky = 0; ky < K; ++ky) {
#pragma GCC unroll 5
    for (int kx = 0; kx < K; ++kx) {
      if (CHECKED && (ix0 + kx < 0 || ix0 + kx >= width)) continue;
      const float* p = rows[ky] + (ix0 + kx) * channels;
      const __m512 v = FULL ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(mask, p);
      if ((ky * K + kx) % 2 == 0) {
        a0 = _mm512_fmadd_ps(v, taps[ky * K + kx], a0);
      } else {
        a1 = _mm512_fmadd_ps(v, taps[ky * K + kx], a1);
      }
    }
  }
  return _mm512_add_ps(a0, a1);
}

DARROWIN_AVX512_INLINE void store_clamped(float* out, __mmask16 mask, __m512 acc, __m512 lo, __m512 hi) {
  _mm512_mask_storeu_ps(out, mask, _mm512_min_ps(_mm512_max_ps(acc, lo), hi));
}

constexpr int QUAD = 4;  // 3x3 outputs computed together

// Four neighbouring interior outputs of a 3x3 convolution, from column ix0 of the input.
template <int S, bool FULL>
DARROWIN_AVX512_INLINE void quad(const float* const* rows, int ix0, std::ptrdiff_t channels, const __m512* taps,
                                 __m512 bias, __mmask16 mask, __m512 lo, __m512 hi, float* out) {
  constexpr int SPAN = (QUAD - 1) * S + 3;  // input columns the four outputs read
  __m512 acc[QUAD];
#pragma GCC unroll 4
  for (int j = 0; j < QUAD; ++j) acc[j] = bias;
#pragma GCC unroll 3
  for (int ky = 0; ky < 3; ++ky) {
    __m512 in[SPAN];
#pragma GCC unroll 9
    for (int i = 0; i < SPAN; ++i) {
      const float* p = rows[ky] + (ix0 + i) * channels;
      in[i] = FULL ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(mask, p);
    }
#pragma GCC unroll 4
    for (int j = 0; j < QUAD; ++j) {
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) acc[j] = _mm512_fmadd_ps(in[j * S + kx], taps[ky * 3 + kx], acc[j]);
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < QUAD; ++j) store_clamped(out + j * channels, mask, acc[j], lo, hi);
}

// Two neighbouring interior outputs of a 5x5 convolution, from column ix0 of the input.
template <int S, bool FULL>
DARROWIN_AVX512_INLINE void pair(const float* const* rows, int ix0, std::ptrdiff_t channels, const __m512* taps,
                                 __m512 bias, __mmask16 mask, __m512 lo, __m512 hi, float* out) {
  __m512 a0 = bias, a1 = bias;
#pragma GCC unroll 5
  for (int ky = 0; ky < 5; ++ky) {
#pragma GCC unroll 7
    for (int i = 0; i < S + 5; ++i) {
      const float* p = rows[ky] + (ix0 + i) * channels;
      const __m512 v = FULL ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(mask, p);
      if (i < 5) a0 = _mm512_fmadd_ps(v, taps[ky * 5 + i], a0);
      if (i >= S && i - S < 5) a1 = _mm512_fmadd_ps(v, taps[ky * 5 + i - S], a1);
    }
  }
  store_clamped(out, mask, a0, lo, hi);
  store_clamped(out + channels, mask, a1, lo, hi);
}

// Output rows [first, first + count) of one 16-channel group, written from `out` on
// (row `first` at `out`). The taps live in registers for the whole band; interior
// pixels run without bounds checks.
template <int K, int S, bool FULL>
DARROWIN_AVX512 void depthwise_band(const DepthwiseShape& s, const float* filter, const float* bias,
                                    const float* zero_row, const float* in, float* out, int group, int first,
                                    int count) {
  const int c = group * GROUP;
  const int left = s.channels - c;
  const __mmask16 mask = FULL ? __mmask16(0xFFFF) : simd::lanes(left);
  __m512 taps[K * K];
#pragma GCC unroll 25
  for (int t = 0; t < K * K; ++t) taps[t] = _mm512_maskz_loadu_ps(mask, filter + t * s.channels + c);
  const __m512 b = _mm512_maskz_loadu_ps(mask, bias + c);
  const __m512 lo = _mm512_set1_ps(s.min), hi = _mm512_set1_ps(s.max);
  const std::ptrdiff_t C = s.channels;
  const std::ptrdiff_t row_stride = static_cast<std::ptrdiff_t>(s.in_width) * C;
  // Output columns whose taps all fall inside the input.
  const int interior_begin = std::min(s.out_width, (s.pad_left + S - 1) / S);
  const int interior_end =
      std::max(interior_begin, std::min(s.out_width, (s.in_width - K + s.pad_left) / S + 1));
  for (int oy = first; oy < first + count; ++oy) {
    const float* rows[K];
    for (int ky = 0; ky < K; ++ky) {
      const int iy = oy * S - s.pad_top + ky;
      rows[ky] = (iy < 0 || iy >= s.in_height) ? zero_row + c : in + iy * row_stride + c;
    }
    float* o = out + static_cast<std::ptrdiff_t>(oy - first) * s.out_width * C + c;
    for (int ox = 0; ox < interior_begin; ++ox) {
      const __m512 acc = pixel<K, FULL, true>(rows, ox * S - s.pad_left, s.in_width, C, taps, b, mask);
      store_clamped(o + ox * C, mask, acc, lo, hi);
    }
    int ox = interior_begin;
    if constexpr (K == 3) {
      // 3x3: four neighbouring outputs share most of their input pixels, so each input
      // is loaded once for all four (9 taps, 4 sums and a row of inputs fit in registers).
      for (; ox + QUAD <= interior_end; ox += QUAD) {
        quad<S, FULL>(rows, ox * S - s.pad_left, C, taps, b, mask, lo, hi, o + ox * C);
      }
    } else if constexpr (S == 1) {
      // 5x5, stride 1: two neighbours at a time, each input loaded once for both (the
      // 25 taps fill most of the registers). With stride 2 they share too little.
      for (; ox + 2 <= interior_end; ox += 2) {
        pair<S, FULL>(rows, ox * S - s.pad_left, C, taps, b, mask, lo, hi, o + ox * C);
      }
    }
    for (; ox < interior_end; ++ox) {
      const __m512 acc = pixel<K, FULL, false>(rows, ox * S - s.pad_left, s.in_width, C, taps, b, mask);
      store_clamped(o + ox * C, mask, acc, lo, hi);
    }
    for (int ox = interior_end; ox < s.out_width; ++ox) {
      const __m512 acc = pixel<K, FULL, true>(rows, ox * S - s.pad_left, s.in_width, C, taps, b, mask);
      store_clamped(o + ox * C, mask, acc, lo, hi);
    }
  }
}

template <int K, int S>
DARROWIN_AVX512 void depthwise_rows(const DepthwiseShape& s, const float* filter, const float* bias,
                                    const float* zero_row, const float* in, float* out, int group, int first,
                                    int count) {
  // Whole groups load and store without masks, which lets the loads fold into the FMAs.
  if (s.channels - group * GROUP >= GROUP) {
    depthwise_band<K, S, true>(s, filter, bias, zero_row, in, out, group, first, count);
  } else {
    depthwise_band<K, S, false>(s, filter, bias, zero_row, in, out, group, first, count);
  }
}

using RowsKernel = void (*)(const DepthwiseShape&, const float*, const float*, const float*, const float*, float*,
                            int, int, int);

RowsKernel kernel_for(int kernel, int stride) {
  if (kernel == 3) return stride == 1 ? depthwise_rows<3, 1> : depthwise_rows<3, 2>;
  return stride == 1 ? depthwise_rows<5, 1> : depthwise_rows<5, 2>;
}

}  // namespace

bool host_depthwise_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

void DepthwiseConvolution::compute(const float* in, float* band, int first_group, int end_group, int first_row,
                                   int rows) const {
  const RowsKernel kernel = kernel_for(_shape.kernel, _shape.stride);
  for (int group = first_group; group < end_group; ++group) {
    kernel(_shape, _filter.as<float>(), _bias.as<float>(), _zero_row.as<float>(), in, band, group, first_row, rows);
  }
}

#else

bool host_depthwise_available() { return false; }

void DepthwiseConvolution::compute(const float*, float*, int, int, int, int) const {}

#endif

bool host_depthwise_supports(const DepthwiseShape& s) {
  if (s.kernel != 3 && s.kernel != 5) return false;
  if (s.stride != 1 && s.stride != 2) return false;
  if (s.channels <= 0 || s.in_height <= 0 || s.in_width <= 0 || s.out_height <= 0 || s.out_width <= 0) return false;
  if (s.pad_top < 0 || s.pad_left < 0 || s.pad_top >= s.kernel || s.pad_left >= s.kernel) return false;
  // Every output pixel must see at least one input pixel of the tensor.
  return (s.out_height - 1) * s.stride - s.pad_top < s.in_height && (s.out_width - 1) * s.stride - s.pad_left < s.in_width;
}

DepthwiseConvolution::DepthwiseConvolution(const DepthwiseShape& shape, const float* filter, const float* bias)
    : _shape(shape) {
  if (!host_depthwise_available() || !host_depthwise_supports(shape)) {
    throw std::invalid_argument("depthwise convolution shape not supported by the host kernel");
  }
  const auto channels = static_cast<std::size_t>(shape.channels);
  const auto taps = static_cast<std::size_t>(shape.kernel * shape.kernel);
  // Masked loads never touch the lanes past the end, but the slack keeps any
  // full-width access of the last group inside the allocation.
  _filter = AlignedBuffer(floats(taps * channels), floats(GROUP));
  std::memcpy(_filter.data(), filter, floats(taps * channels));
  _bias = AlignedBuffer(floats(channels), floats(GROUP));
  if (bias != nullptr) std::memcpy(_bias.data(), bias, floats(channels));
  _zero_row = AlignedBuffer(floats(static_cast<std::size_t>(shape.in_width) * channels), floats(GROUP));
}

int DepthwiseConvolution::groups() const { return (_shape.channels + GROUP - 1) / GROUP; }

void DepthwiseConvolution::run_band(const float* in, float* band, int first_row, int rows) const {
  compute(in, band, 0, groups(), first_row, rows);
}

void DepthwiseConvolution::run(const float* in, float* out, pthreadpool_t pool) const {
  Job job{this, in, out};
  const auto rows = static_cast<std::size_t>(_shape.out_height);
  const std::uint32_t flags = PTHREADPOOL_FLAG_DISABLE_DENORMALS;
  // Split the work as XNNPACK splits the convolutions around this one, so each thread
  // mostly reads what it wrote itself, from its own core's cache: large maps by rows,
  // small maps (where XNNPACK splits by output channels) by channel groups.
  if (rows >= SMALL_MAP_ROWS) {
    pthreadpool_parallelize_1d_tile_1d(
        pool,
        [](void* context, std::size_t first, std::size_t count) {
          const auto& job = *static_cast<const Job*>(context);
          const DepthwiseShape& s = job.self->_shape;
          float* band = job.out + first * static_cast<std::size_t>(s.out_width) * static_cast<std::size_t>(s.channels);
          job.self->compute(job.in, band, 0, job.self->groups(), static_cast<int>(first), static_cast<int>(count));
        },
        &job, rows, ROWS_PER_TASK, flags);
  } else {
    pthreadpool_parallelize_1d_tile_1d(
        pool,
        [](void* context, std::size_t first, std::size_t count) {
          const auto& job = *static_cast<const Job*>(context);
          job.self->compute(job.in, job.out, static_cast<int>(first), static_cast<int>(first + count), 0,
                            job.self->_shape.out_height);
        },
        &job, static_cast<std::size_t>(groups()), GROUPS_PER_TASK, flags);
  }
}

}  // namespace darrowin
