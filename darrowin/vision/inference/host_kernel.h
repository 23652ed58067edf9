#pragma once
// Which operators of a model the host kernels take over from XNNPACK, and running
// them. Each kernel replaces one operator or a fixed pattern of consecutive ones whose
// intermediate tensors nothing else reads: a depthwise convolution with the 1x1
// convolution after it (and the ADD and PRELU that may follow), the palm model's
// stride-2 join, first-layer, 1x1 and depthwise convolutions, and the elementwise
// ADD/PRELU. Only on CPUs with AVX-512F (host_depthwise_available()).
#include <pthreadpool.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "darrowin/vision/inference/add_prelu.h"
#include "darrowin/vision/inference/depthwise_convolution.h"
#include "darrowin/vision/inference/downsample_join.h"
#include "darrowin/vision/inference/patch_convolution.h"
#include "darrowin/vision/inference/pointwise_convolution.h"
#include "darrowin/vision/inference/residual_block.h"
#include "darrowin/vision/inference/tflite_model.h"

namespace darrowin {

class HostKernel {
 public:
  // The kernel for the operators of `model` from `index` on, or nullptr when XNNPACK
  // keeps operator `index`. Reads the constants it needs from `model` (copied).
  static std::unique_ptr<HostKernel> match(const TfliteModel& model, std::size_t index);

  // How many consecutive model operators it replaces.
  std::size_t operator_count() const { return _operators; }

  // Runs it on `pool` (nullptr: the calling thread); tensors[t] is the buffer of
  // tensor t for every tensor the kernel reads or writes.
  void run(std::span<float* const> tensors, pthreadpool_t pool) const;

 private:
  HostKernel() = default;

  std::size_t _operators = 0;
  std::vector<std::int32_t> _inputs;  // tensors read, in the kernel's argument order
  std::int32_t _output = -1;
  std::variant<std::unique_ptr<ResidualBlock>, std::unique_ptr<DownsampleJoin>, std::unique_ptr<PatchConvolution>,
               std::unique_ptr<PointwiseConvolution>, std::unique_ptr<AddPrelu>,
               std::unique_ptr<DepthwiseConvolution>>
      _kernel;
};

}  // namespace darrowin
