/*
 * Computes a strided, zero-padded convolution by reading each output pixel's input patch in place,
 * one kernel row at a time, and multiplying it against filter weights packed into 32-channel
 * slices. The constructor checks the shape with supported(), then packs the filter and bias. run()
 * splits the output rows across the pool, and run_rows() passes each task to patch_rows(). For
 * every row and slice, patch_rows() sends columns whose patch lies wholly inside the input through
 * TILE_M-pixel tiles, and every other column through one-pixel tiles clipped to the input.
 */
#include "darrowin/vision/inference/patch_convolution.h"

#include <algorithm>
#include <stdexcept>

#include "darrowin/vision/inference/depthwise_convolution.h"
#include "darrowin/vision/inference/pointwise_tile_avx512.h"

namespace darrowin {
namespace {

using pointwise::BLOCK_N;
using pointwise::TILE_M;

// Output rows per pool task; with an odd out_height the last task gets a single row.
constexpr std::size_t ROWS_PER_TASK = 2;

#ifdef DARROWIN_X86_KERNELS
// What patch_tile needs that stays fixed within one row and slice, so the noinline tile takes one
// reference; weights, bias and valid change per slice, and oy changes per row.
struct RowContext {
  const PatchShape* s;
  const float* in;
  const float* weights;  // this slice: [kernel_height][kernel_width * in_channels][32]
  const float* bias;
  __m512 lo, hi;
  int valid;  // output channels of this slice
  int oy;
};

// M neighbouring output pixels from column ix0 on, every kernel column inside the
// input (columns [kx_begin, kx_end) of the kernel when M is 1 at the edges).
template <int M>
__attribute__((target("avx512f"), noinline)) void patch_tile(const RowContext& r, int ix0, int kx_begin, int kx_end,
                                                   float* out) {
  const PatchShape& s = *r.s;
  const int c = s.in_channels;
  const int row_span = s.kernel_width * c;
  __m512 acc0[M], acc1[M];
  const __m512 b0 = _mm512_loadu_ps(r.bias), b1 = _mm512_loadu_ps(r.bias + 16);
  for (int m = 0; m < M; ++m) acc0[m] = b0, acc1[m] = b1;
  for (int ky = 0; ky < s.kernel_height; ++ky) {
    const int iy = r.oy * s.stride - s.pad_top + ky;
    if (iy < 0 || iy >= s.in_height) continue;  // a row of the zero padding
    const float* a = r.in + (static_cast<std::ptrdiff_t>(iy) * s.in_width + ix0 + kx_begin) * c;
    const float* w = r.weights + (static_cast<std::ptrdiff_t>(ky) * row_span + kx_begin * c) * BLOCK_N;
    // A kernel row of a patch is contiguous in NHWC, so it is one run of (kx_end - kx_begin) * c
    // inputs, and the runs of neighbouring output pixels start stride * c floats apart. Example:
    // an unclipped 5x5 kernel on 3 channels at stride 2 gives 15 inputs per pixel per kernel row,
    // with pixels 6 floats apart.
    pointwise::accumulate_more<M>(a, static_cast<std::ptrdiff_t>(s.stride) * c, (kx_end - kx_begin) * c, w, acc0,
                                  acc1);
  }
  // Neighbouring output pixels lie out_channels floats apart; only the slice's valid channels are
  // stored.
  pointwise::finish<M, false, false>(acc0, acc1, nullptr, nullptr, r.lo, r.hi, out, s.out_channels, r.valid);
}

__attribute__((target("avx512f"))) void patch_rows(const PatchShape& s, const float* in, float* out,
                                                   const float* weights, const float* bias, int blocks, int first,
                                                   int count) {
  const std::ptrdiff_t slice = static_cast<std::ptrdiff_t>(s.kernel_height) * s.kernel_width * s.in_channels * BLOCK_N;
  // Output columns whose patches lie inside the input.
  const int interior_begin = std::min(s.out_width, (s.pad_left + s.stride - 1) / s.stride);
  // interior_begin is the first column whose window starts at or after input column 0,
  // ceil(pad_left / stride); interior_end is one past the last column whose window ends inside the
  // input. Example: width 224, kernel 5, stride 2, pad_left 1 and 112 outputs give begin 1 and end
  // 111, so columns 0 and 111 take the edge path.
  const int interior_end =
      std::max(interior_begin, std::min(s.out_width, (s.in_width - s.kernel_width + s.pad_left) / s.stride + 1));
  RowContext r{&s, in, nullptr, nullptr, _mm512_set1_ps(s.min), _mm512_set1_ps(s.max), 0, 0};
  for (int oy = first; oy < first + count; ++oy) {
    r.oy = oy;
    float* row = out + static_cast<std::ptrdiff_t>(oy) * s.out_width * s.out_channels;
    for (int block = 0; block < blocks; ++block) {
      r.weights = weights + block * slice;
      r.bias = bias + block * BLOCK_N;
      // Channels present in this slice: 40 outputs give 32 in the first slice, then 8.
      r.valid = std::min(BLOCK_N, s.out_channels - block * BLOCK_N);
      auto edge = [&](int ox) {
        const int ix0 = ox * s.stride - s.pad_left;
        const int kx_begin = std::max(0, -ix0), kx_end = std::min(s.kernel_width, s.in_width - ix0);
        if (kx_begin < kx_end) {
          patch_tile<1>(r, ix0, kx_begin, kx_end, row + ox * s.out_channels + block * BLOCK_N);
        } else {
          patch_tile<1>(r, ix0, 0, 0, row + ox * s.out_channels + block * BLOCK_N);  // the bias alone
        }
      };
      for (int ox = 0; ox < interior_begin; ++ox) edge(ox);
      int ox = interior_begin;
      for (; ox + TILE_M <= interior_end; ox += TILE_M) {
        patch_tile<TILE_M>(r, ox * s.stride - s.pad_left, 0, s.kernel_width, row + ox * s.out_channels + block * BLOCK_N);
      }
      // Also takes interior columns left over when fewer than TILE_M remain; these run one at a
      // time with the full kernel width.
      for (; ox < s.out_width; ++ox) edge(ox);
    }
  }
}
#endif

}  // namespace

struct PatchConvolution::Job {
  const PatchConvolution* self;
  const float* in;
  float* out;
};

bool PatchConvolution::supported(const PatchShape& s) {
  if (!host_depthwise_available()) return false;
  if (s.in_channels <= 0 || s.out_channels <= 0 || s.kernel_height <= 0 || s.kernel_width <= 0 || s.stride <= 0) {
    return false;
  }
  // Each padding must be smaller than the kernel, and the last output's window must start inside
  // the input: height 224, stride 2, pad_top 1 and 112 rows give 111 * 2 - 1 = 221 < 224.
  if (s.pad_top < 0 || s.pad_left < 0 || s.pad_top >= s.kernel_height || s.pad_left >= s.kernel_width) return false;
  return s.out_height > 0 && s.out_width > 0 && (s.out_height - 1) * s.stride - s.pad_top < s.in_height &&
         (s.out_width - 1) * s.stride - s.pad_left < s.in_width;
}

PatchConvolution::PatchConvolution(const PatchShape& shape, const float* filter, const float* bias)
    : _shape(shape), _blocks(pointwise::slices(shape.out_channels)) {
  if (!supported(shape)) throw std::invalid_argument("convolution shape not supported by the host kernel");
  // TFLite's [n][ky][kx][c] is [n][k] with k = (ky, kx, c), the order of the patches.
  _weights = pointwise::pack_filter(filter, shape.out_channels,
                                    static_cast<std::size_t>(shape.kernel_height * shape.kernel_width * shape.in_channels));
  _bias = pointwise::pad_to_slices(bias, shape.out_channels);
}

void PatchConvolution::run_rows(void* context, std::size_t first_row, std::size_t rows) {
#ifdef DARROWIN_X86_KERNELS
  const auto& job = *static_cast<const Job*>(context);
  const PatchConvolution& self = *job.self;
  patch_rows(self._shape, job.in, job.out, self._weights.as<float>(), self._bias.as<float>(), self._blocks,
             static_cast<int>(first_row), static_cast<int>(rows));
#else
  (void)context, (void)first_row, (void)rows;
#endif
}

void PatchConvolution::run(const float* in, float* out, pthreadpool_t pool) const {
  Job job{this, in, out};
  pthreadpool_parallelize_1d_tile_1d(pool, &PatchConvolution::run_rows, &job,
                                     static_cast<std::size_t>(_shape.out_height), ROWS_PER_TASK,
                                     PTHREADPOOL_FLAG_DISABLE_DENORMALS);
}

}  // namespace darrowin
