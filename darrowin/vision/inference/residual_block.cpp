/*
 * Fuses a depthwise convolution with the 1x1 projection after it, working on a band of output rows
 * at a time. run() splits the depthwise output rows across the pool. Each run_rows() task calls
 * run_band for its rows into a thread-local scratch vector. It then multiplies that band through
 * the projection, adding the matching part of skip, and writes the result into y at the band's
 * offset.
 */
#include "darrowin/vision/inference/residual_block.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace darrowin {
namespace {

// The projection gets [-INF, INF] as its clamp, so its outputs are left unclamped.
constexpr float INF = std::numeric_limits<float>::infinity();

// Called in the initializer list, so an unsupported shape throws before either member is built.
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
  return host_depthwise_available() && host_depthwise_supports(s);
}

// Rows per task: 64 output rows give min(8, 4) = 4, 16 rows give 2, and fewer than 16 rows give 1.
ResidualBlock::ResidualBlock(const DepthwiseShape& depthwise, const float* depthwise_filter,
                             const float* depthwise_bias, int out_channels, const float* conv_filter,
                             const float* conv_bias, const float* slope)
    : _depthwise(checked(depthwise), depthwise_filter, depthwise_bias),
      _projection(static_cast<std::size_t>(depthwise.out_height) * static_cast<std::size_t>(depthwise.out_width),
                  depthwise.channels, out_channels, conv_filter, conv_bias, -INF, INF, slope),
      _out_channels(out_channels),
      // About eight tasks per block, in bands of one to four rows.
      _rows_per_task(static_cast<std::size_t>(std::clamp(depthwise.out_height / 8, 1, 4))) {}

void ResidualBlock::run_rows(void* context, std::size_t first_row, std::size_t rows) {
  const auto& job = *static_cast<const Job*>(context);
  const ResidualBlock& self = *job.self;
  const DepthwiseShape& shape = self._depthwise.shape();
  const std::size_t pixels = rows * static_cast<std::size_t>(shape.out_width);
  // The band's depthwise output: a few kilobytes, reused by each pool thread.
  thread_local std::vector<float> band;
  const std::size_t band_size = pixels * static_cast<std::size_t>(shape.channels);
  // The buffer only grows, so once a thread has handled its largest band it allocates no more.
  if (band.size() < band_size) band.resize(band_size);
  self._depthwise.run_band(job.x, band.data(), static_cast<int>(first_row), static_cast<int>(rows));
  // Index of the band's first output value: first_row rows of out_width pixels of out_channels
  // values each; skip shares y's layout.
  const std::size_t offset = first_row * static_cast<std::size_t>(shape.out_width) * self._out_channels;
  self._projection.multiply(band.data(), job.skip != nullptr ? job.skip + offset : nullptr, job.y + offset, pixels);
}

void ResidualBlock::run(const float* x, const float* skip, float* y, pthreadpool_t pool) const {
  Job job{this, x, skip, y};
  pthreadpool_parallelize_1d_tile_1d(pool, &ResidualBlock::run_rows, &job,
                                     static_cast<std::size_t>(_depthwise.shape().out_height), _rows_per_task,
                                     PTHREADPOOL_FLAG_DISABLE_DENORMALS);
}

}  // namespace darrowin
