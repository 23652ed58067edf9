#include "darrowin/vision/inference/xnn_graph.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>

#include "darrowin/vision/inference/model_error.h"
#include "darrowin/vision/inference/xnn_operators.h"

namespace darrowin {
namespace {

void initialize_xnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_success;
  std::call_once(once, [] { status = xnn_initialize(nullptr); });
  if (status != xnn_status_success) {
    throw ModelError("XNNPACK could not be initialized (status " + std::to_string(status) + ")");
  }
}

std::vector<std::size_t> dims_of(const ModelTensor& t) { return {t.shape.begin(), t.shape.end()}; }

// The host kernel's description of a depthwise convolution, when it can run it.
std::optional<DepthwiseShape> host_depthwise_shape(const TfliteModel& m, const ModelOperator& op) {
  if (op.op != BuiltinOp::DEPTHWISE_CONV_2D) return std::nullopt;
  const auto& in = m.tensors[static_cast<std::size_t>(op.inputs[0])].shape;
  const auto& out = m.tensors[static_cast<std::size_t>(op.outputs[0])].shape;
  const auto& filter_tensor = m.tensors[static_cast<std::size_t>(op.inputs[1])];
  const auto& filter = filter_tensor.shape;
  const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
  const auto& o = op.options;
  if (in.size() != 4 || out.size() != 4 || filter.size() != 4 || in[0] != 1 || out[0] != 1) return std::nullopt;
  if (filter[1] != filter[2] || filter[3] != in[3] || out[3] != in[3]) return std::nullopt;  // multiplier 1, square
  if (o.stride_h != o.stride_w || o.dilation_h != 1 || o.dilation_w != 1) return std::nullopt;
  if (!filter_tensor.is_constant()) return std::nullopt;
  if (has_bias && !m.tensors[static_cast<std::size_t>(op.inputs[2])].is_constant()) return std::nullopt;
  DepthwiseShape shape;
  shape.in_height = in[1];
  shape.in_width = in[2];
  shape.channels = in[3];
  shape.out_height = out[1];
  shape.out_width = out[2];
  shape.kernel = filter[1];
  shape.stride = o.stride_h;
  if (o.padding == Padding::SAME) {
    // TensorFlow puts the odd padding pixel after the input.
    shape.pad_top = std::max((out[1] - 1) * o.stride_h + filter[1] - in[1], 0) / 2;
    shape.pad_left = std::max((out[2] - 1) * o.stride_w + filter[2] - in[2], 0) / 2;
  }
  const Clamp clamp = clamp_of(o.activation);
  shape.min = clamp.min;
  shape.max = clamp.max;
  if (!host_depthwise_supports(shape)) return std::nullopt;
  return shape;
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) : _threads(std::max<std::size_t>(threads, 1)) {
  if (_threads > 1) {
    _pool = pthreadpool_create(_threads);
    if (_pool == nullptr) _threads = 1;  // run on the calling thread rather than fail
  }
}

ThreadPool::~ThreadPool() {
  if (_pool) pthreadpool_destroy(_pool);
}

void ThreadPool::let_workers_sleep() const {
  if (_pool == nullptr) return;
  pthreadpool_parallelize_1d(
      _pool, [](void*, std::size_t) {}, nullptr, _threads, PTHREADPOOL_FLAG_YIELD_WORKERS);
}

void XnnGraph::RuntimeDeleter::operator()(xnn_runtime* runtime) const { xnn_delete_runtime(runtime); }
void XnnGraph::SubgraphDeleter::operator()(xnn_subgraph* subgraph) const { xnn_delete_subgraph(subgraph); }

XnnGraph::XnnGraph(TfliteModel model, const ThreadPool& pool, bool host_kernels)
    : _model(std::move(model)), _pool(pool.get()) {
  initialize_xnnpack();
  plan_values();
  plan_steps(host_kernels);
  allocate_buffers();
  build_steps();
}

XnnGraph::~XnnGraph() = default;

void XnnGraph::plan_values() {
  const auto& m = _model;
  _plan.assign(m.tensors.size(), {});
  auto& plan = _plan;
  for (const auto& op : m.operators) {
    for (auto t : xnn_value_operands(op)) plan[static_cast<std::size_t>(t)].used = true;
    if (op.op == BuiltinOp::CONCATENATION) {
      // Each input lands in its slice of the output buffer (see the loader's checks).
      for (auto t : op.inputs) plan[static_cast<std::size_t>(t)].flags |= XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
      continue;
    }
    plan[static_cast<std::size_t>(op.outputs[0])].used = true;
  }
  for (std::size_t t = 0; t < plan.size(); ++t) {
    if (plan[t].used) plan[t].dims = dims_of(m.tensors[t]);
  }
  for (auto t : m.inputs) {
    auto& p = plan[static_cast<std::size_t>(t)];
    p.used = true;
    p.flags |= XNN_VALUE_FLAG_EXTERNAL_INPUT;
    p.dims = dims_of(m.tensors[static_cast<std::size_t>(t)]);
  }
  for (auto t : m.outputs) {
    if (plan[static_cast<std::size_t>(t)].used) plan[static_cast<std::size_t>(t)].flags |= XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
  }
  // XNNPACK wants a 1-D PReLU slope and a 4-D global-average-pooling output.
  auto override_dims = [&](std::int32_t t, std::vector<std::size_t> dims) {
    auto& p = plan[static_cast<std::size_t>(t)];
    if (p.dims != dims && p.dims != dims_of(m.tensors[static_cast<std::size_t>(t)])) {
      throw ModelError(m.label() + ": tensor " + std::to_string(t) + " is used with two different layouts");
    }
    p.dims = std::move(dims);
  };
  for (const auto& op : m.operators) {
    if (op.op == BuiltinOp::PRELU) {
      const auto& in = m.tensors[static_cast<std::size_t>(op.inputs[0])].shape;
      override_dims(op.inputs[1], {static_cast<std::size_t>(in[3])});
    } else if (op.op == BuiltinOp::MEAN && !op.options.keep_dims) {
      const auto& out = m.tensors[static_cast<std::size_t>(op.outputs[0])].shape;
      override_dims(op.outputs[0], {static_cast<std::size_t>(out[0]), 1, 1, static_cast<std::size_t>(out[1])});
    }
  }
}

void XnnGraph::plan_steps(bool host_kernels) {
  const auto& m = _model;
  const bool host = host_kernels && host_depthwise_available();
  for (std::size_t i = 0; i < m.operators.size(); ++i) {
    const auto& op = m.operators[i];
    if (op.op == BuiltinOp::CONCATENATION) continue;  // no node: its inputs are laid out in place
    const auto shape = host ? host_depthwise_shape(m, op) : std::nullopt;
    std::unique_ptr<AddPrelu> elementwise;
    if (auto block = host ? host_residual_block(i) : nullptr) {
      Step step;
      step.operators = {i, i + 1, i + 2, i + 3};
      step.block = std::move(block);
      _steps.push_back(std::move(step));
      i += 3;
    } else if (auto downsample = host ? host_downsample_join(i) : nullptr) {
      Step step;
      step.operators = {i, i + 1, i + 2, i + 3};
      step.downsample = std::move(downsample);
      _steps.push_back(std::move(step));
      i += 3;
    } else if (auto patches = host ? host_patch_convolution(i) : nullptr) {
      Step step;
      step.operators = {i};
      step.patches = std::move(patches);
      _steps.push_back(std::move(step));
    } else if (auto pointwise = host ? host_pointwise(i) : nullptr) {
      Step step;
      step.operators = {i};
      step.pointwise = std::move(pointwise);
      _steps.push_back(std::move(step));
    } else if (const std::size_t fused = host ? host_elementwise(i, elementwise) : 0) {
      Step step;
      for (std::size_t k = 0; k < fused; ++k) step.operators.push_back(i + k);
      step.add_prelu = std::move(elementwise);
      _steps.push_back(std::move(step));
      i += fused - 1;
    } else if (shape) {
      Step step;
      step.operators = {i};
      const auto* bias = op.inputs.size() > 2 && op.inputs[2] >= 0
                             ? static_cast<const float*>(m.tensors[static_cast<std::size_t>(op.inputs[2])].data)
                             : nullptr;
      step.depthwise = std::make_unique<DepthwiseConvolution>(
          *shape, static_cast<const float*>(m.tensors[static_cast<std::size_t>(op.inputs[1])].data), bias);
      _steps.push_back(std::move(step));
    } else {
      if (_steps.empty() || _steps.back().on_host()) _steps.emplace_back();
      _steps.back().operators.push_back(i);
    }
  }
  // Which step writes and reads each value; a value read outside the step that wrote
  // it, or handed to the caller, needs a buffer of ours.
  for (auto& p : _plan) p.crosses = (p.flags & (XNN_VALUE_FLAG_EXTERNAL_INPUT | XNN_VALUE_FLAG_EXTERNAL_OUTPUT)) != 0;
  for (std::size_t s = 0; s < _steps.size(); ++s) {
    for (auto i : _steps[s].operators) {
      const auto& op = m.operators[i];
      for (auto t : xnn_value_operands(op)) {
        auto& p = _plan[static_cast<std::size_t>(t)];
        if (m.tensors[static_cast<std::size_t>(t)].is_constant()) continue;
        p.last_reader = static_cast<int>(s);
        if (p.producer != static_cast<int>(s)) p.crosses = true;
      }
      _plan[static_cast<std::size_t>(op.outputs[0])].producer = static_cast<int>(s);
    }
  }
}

std::unique_ptr<DownsampleJoin> XnnGraph::host_downsample_join(std::size_t index) const {
  const auto& m = _model;
  if (index + 3 >= m.operators.size()) return nullptr;
  const auto& pool = m.operators[index];
  const auto& pad = m.operators[index + 1];
  const auto& add = m.operators[index + 2];
  const auto& prelu = m.operators[index + 3];
  if (pool.op != BuiltinOp::MAX_POOL_2D || pad.op != BuiltinOp::PAD || add.op != BuiltinOp::ADD ||
      prelu.op != BuiltinOp::PRELU) {
    return nullptr;
  }
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  const auto& x = tensor(pool.inputs[0]).shape;
  const auto& pooled = tensor(pool.outputs[0]).shape;
  const auto& p = pool.options;
  // 2x2 windows with stride 2 on even sizes: every window lies inside the input.
  if (x.size() != 4 || x[0] != 1 || x[1] % 2 != 0 || x[2] % 2 != 0 || p.filter_h != 2 || p.filter_w != 2 ||
      p.stride_h != 2 || p.stride_w != 2 || p.activation != Activation::NONE || pooled[1] * 2 != x[1] ||
      pooled[2] * 2 != x[2]) {
    return nullptr;
  }
  if (!only_read_by(pool.outputs[0], index + 1) || !only_read_by(pad.outputs[0], index + 2) ||
      !only_read_by(add.outputs[0], index + 3)) {
    return nullptr;
  }
  // Zeros appended to the channels only.
  const auto* paddings = static_cast<const std::int32_t*>(tensor(pad.inputs[1]).data);
  if (pad.inputs[0] != pool.outputs[0] || paddings == nullptr || tensor(pad.inputs[1]).element_count() != 8) {
    return nullptr;
  }
  for (int i = 0; i < 7; ++i) {
    if (paddings[i] != 0) return nullptr;
  }
  const auto& padded = tensor(pad.outputs[0]).shape;
  const int z_index = add.inputs[0] == pad.outputs[0] ? 1 : add.inputs[1] == pad.outputs[0] ? 0 : -1;
  if (z_index < 0 || add.options.activation != Activation::NONE) return nullptr;
  const auto& z = tensor(add.inputs[static_cast<std::size_t>(z_index)]);
  if (z.is_constant() || z.shape != padded || tensor(add.outputs[0]).shape != padded) return nullptr;
  const auto& slope = tensor(prelu.inputs[1]);
  if (prelu.inputs[0] != add.outputs[0] || !slope.is_constant() ||
      slope.element_count() != static_cast<std::size_t>(padded[3])) {
    return nullptr;
  }
  return std::make_unique<DownsampleJoin>(padded[1], padded[2], x[3], padded[3],
                                          static_cast<const float*>(slope.data));
}

std::unique_ptr<PatchConvolution> XnnGraph::host_patch_convolution(std::size_t index) const {
  const auto& m = _model;
  const auto& op = m.operators[index];
  if (op.op != BuiltinOp::CONV_2D) return nullptr;
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  const auto& in = tensor(op.inputs[0]).shape;
  const auto& filter = tensor(op.inputs[1]);
  const auto& out = tensor(op.outputs[0]).shape;
  const auto& o = op.options;
  // Up to 4 input channels: the first layers on the image. Wider inputs are better
  // served by XNNPACK's indirection buffers.
  constexpr int MAX_CHANNELS = 4;
  if (!filter.is_constant() || filter.shape.size() != 4 || in.size() != 4 || out.size() != 4 || in[0] != 1 ||
      in[3] > MAX_CHANNELS || filter.shape[3] != in[3] || filter.shape[0] != out[3] ||
      filter.shape[1] * filter.shape[2] < 2 || o.stride_h != o.stride_w || o.dilation_h != 1 || o.dilation_w != 1) {
    return nullptr;
  }
  const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
  if (has_bias && !tensor(op.inputs[2]).is_constant()) return nullptr;
  PatchShape shape;
  shape.in_height = in[1];
  shape.in_width = in[2];
  shape.in_channels = in[3];
  shape.out_height = out[1];
  shape.out_width = out[2];
  shape.out_channels = out[3];
  shape.kernel_height = filter.shape[1];
  shape.kernel_width = filter.shape[2];
  shape.stride = o.stride_h;
  if (o.padding == Padding::SAME) {
    // TensorFlow puts the odd padding pixel after the input.
    shape.pad_top = std::max((out[1] - 1) * o.stride_h + filter.shape[1] - in[1], 0) / 2;
    shape.pad_left = std::max((out[2] - 1) * o.stride_w + filter.shape[2] - in[2], 0) / 2;
  }
  const Clamp clamp = clamp_of(o.activation);
  shape.min = clamp.min;
  shape.max = clamp.max;
  if (!PatchConvolution::supported(shape)) return nullptr;
  return std::make_unique<PatchConvolution>(shape, static_cast<const float*>(filter.data),
                                            has_bias ? static_cast<const float*>(tensor(op.inputs[2]).data) : nullptr);
}

std::unique_ptr<PointwiseConvolution> XnnGraph::host_pointwise(std::size_t index) const {
  const auto& m = _model;
  const auto& op = m.operators[index];
  if (op.op != BuiltinOp::CONV_2D) return nullptr;
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  const auto& in = tensor(op.inputs[0]);
  const auto& filter = tensor(op.inputs[1]);
  const auto& out = tensor(op.outputs[0]);
  const auto& o = op.options;
  if (!filter.is_constant() || filter.shape.size() != 4 || filter.shape[1] != 1 || filter.shape[2] != 1 ||
      o.stride_h != 1 || o.stride_w != 1 || in.shape.size() != 4 || out.shape.size() != 4 ||
      in.shape[1] != out.shape[1] || in.shape[2] != out.shape[2] || filter.shape[3] != in.shape[3]) {
    return nullptr;
  }
  const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
  if (has_bias && !tensor(op.inputs[2]).is_constant()) return nullptr;
  const Clamp clamp = clamp_of(o.activation);
  return std::make_unique<PointwiseConvolution>(
      in.element_count() / static_cast<std::size_t>(in.shape[3]), in.shape[3], filter.shape[0],
      static_cast<const float*>(filter.data), has_bias ? static_cast<const float*>(tensor(op.inputs[2]).data) : nullptr,
      clamp.min, clamp.max);
}

bool XnnGraph::only_read_by(std::int32_t t, std::size_t reader) const {
  if (_plan[static_cast<std::size_t>(t)].flags != 0) return false;
  for (std::size_t i = 0; i < _model.operators.size(); ++i) {
    const auto& inputs = _model.operators[i].inputs;
    const bool reads = std::find(inputs.begin(), inputs.end(), t) != inputs.end();
    if (reads != (i == reader)) return false;
  }
  return true;
}

std::unique_ptr<ResidualBlock> XnnGraph::host_residual_block(std::size_t index) const {
  const auto& m = _model;
  if (index + 3 >= m.operators.size()) return nullptr;
  const auto& dw = m.operators[index];
  const auto& conv = m.operators[index + 1];
  const auto& add = m.operators[index + 2];
  const auto& prelu = m.operators[index + 3];
  if (dw.op != BuiltinOp::DEPTHWISE_CONV_2D || conv.op != BuiltinOp::CONV_2D || add.op != BuiltinOp::ADD ||
      prelu.op != BuiltinOp::PRELU) {
    return nullptr;
  }
  const auto shape = host_depthwise_shape(m, dw);
  if (!shape || !ResidualBlock::block_supported(*shape)) return nullptr;
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  const auto x = dw.inputs[0];
  // Each intermediate feeds the next operator only, so none of them needs memory.
  if (!only_read_by(dw.outputs[0], index + 1) || !only_read_by(conv.outputs[0], index + 2) ||
      !only_read_by(add.outputs[0], index + 3)) {
    return nullptr;
  }
  // A 1x1 convolution keeping the channel count, without activation.
  const auto& filter = tensor(conv.inputs[1]);
  const auto& o = conv.options;
  if (conv.inputs[0] != dw.outputs[0] || !filter.is_constant() || filter.shape.size() != 4 || filter.shape[1] != 1 ||
      filter.shape[2] != 1 || filter.shape[0] != shape->channels || filter.shape[3] != shape->channels ||
      o.stride_h != 1 || o.stride_w != 1 || o.activation != Activation::NONE) {
    return nullptr;
  }
  const bool conv_bias = conv.inputs.size() > 2 && conv.inputs[2] >= 0;
  if (conv_bias && !tensor(conv.inputs[2]).is_constant()) return nullptr;
  // The skip connection is the block's own input.
  const bool joins = (add.inputs[0] == conv.outputs[0] && add.inputs[1] == x) ||
                     (add.inputs[1] == conv.outputs[0] && add.inputs[0] == x);
  if (!joins || add.options.activation != Activation::NONE || tensor(add.outputs[0]).shape != tensor(x).shape) {
    return nullptr;
  }
  const auto& slope = tensor(prelu.inputs[1]);
  if (prelu.inputs[0] != add.outputs[0] || !slope.is_constant() ||
      slope.element_count() != static_cast<std::size_t>(shape->channels)) {
    return nullptr;
  }
  const bool dw_bias = dw.inputs.size() > 2 && dw.inputs[2] >= 0;
  auto floats = [&](std::int32_t t) { return static_cast<const float*>(tensor(t).data); };
  return std::make_unique<ResidualBlock>(*shape, floats(dw.inputs[1]), dw_bias ? floats(dw.inputs[2]) : nullptr,
                                         floats(conv.inputs[1]), conv_bias ? floats(conv.inputs[2]) : nullptr,
                                         floats(prelu.inputs[1]));
}

std::size_t XnnGraph::host_elementwise(std::size_t index, std::unique_ptr<AddPrelu>& kernel) const {
  const auto& m = _model;
  const auto& op = m.operators[index];
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  auto channels_of = [&](const ModelTensor& t) { return static_cast<std::size_t>(t.shape.back()); };
  auto constant_slope = [&](const ModelOperator& prelu) -> const float* {
    const auto& slope = tensor(prelu.inputs[1]);
    const auto& x = tensor(prelu.inputs[0]);
    if (!slope.is_constant() || x.is_constant() || slope.element_count() != channels_of(x)) return nullptr;
    return static_cast<const float*>(slope.data);
  };
  if (op.op == BuiltinOp::PRELU) {
    const float* slope = constant_slope(op);
    if (slope == nullptr) return 0;
    const auto& x = tensor(op.inputs[0]);
    kernel = std::make_unique<AddPrelu>(x.element_count() / channels_of(x), channels_of(x), slope);
    return 1;
  }
  if (op.op != BuiltinOp::ADD || op.options.activation != Activation::NONE) return 0;
  const auto sum = op.outputs[0];
  const auto& out = tensor(sum);
  for (auto t : op.inputs) {
    if (tensor(t).is_constant() || tensor(t).shape != out.shape) return 0;  // no broadcasting
  }
  const std::size_t pixels = out.element_count() / channels_of(out);
  // An ADD whose sum only feeds the PRELU right after it becomes one pass; the sum is
  // then never written to memory.
  if (index + 1 < m.operators.size()) {
    const auto& prelu = m.operators[index + 1];
    bool single_reader = prelu.op == BuiltinOp::PRELU && prelu.inputs[0] == sum &&
                         _plan[static_cast<std::size_t>(sum)].flags == 0;
    for (std::size_t i = 0; single_reader && i < m.operators.size(); ++i) {
      const auto& inputs = m.operators[i].inputs;
      if (i != index + 1 && std::find(inputs.begin(), inputs.end(), sum) != inputs.end()) single_reader = false;
    }
    if (single_reader) {
      if (const float* slope = constant_slope(prelu)) {
        kernel = std::make_unique<AddPrelu>(pixels, channels_of(out), slope);
        return 2;
      }
    }
  }
  kernel = std::make_unique<AddPrelu>(pixels, channels_of(out), nullptr);
  return 1;
}

void XnnGraph::allocate_buffers() {
  const auto& m = _model;
  for (auto t : m.inputs) {
    const auto& tensor = m.tensors[static_cast<std::size_t>(t)];
    _inputs.emplace_back(tensor.element_count() * sizeof(float), XNN_EXTRA_BYTES);
    _plan[static_cast<std::size_t>(t)].data = _inputs.back().as<float>();
  }
  for (auto t : m.outputs) {
    const auto& tensor = m.tensors[static_cast<std::size_t>(t)];
    _outputs.emplace_back(tensor.element_count() * sizeof(float), XNN_EXTRA_BYTES);
    auto* base = _outputs.back().as<float>();
    const auto producer = std::find_if(m.operators.begin(), m.operators.end(),
                                       [&](const ModelOperator& op) { return op.outputs[0] == t; });
    if (producer != m.operators.end() && producer->op == BuiltinOp::CONCATENATION) {
      // Leading dimensions are 1, so the slices along the axis are contiguous.
      std::size_t offset = 0;
      for (auto part : producer->inputs) {
        _plan[static_cast<std::size_t>(part)].data = base + offset;
        offset += m.tensors[static_cast<std::size_t>(part)].element_count();
      }
    } else {
      _plan[static_cast<std::size_t>(t)].data = base;
    }
  }
  // Values passed between steps share buffers once their last reader has run, so the
  // working set stays close to what one XNNPACK runtime would use.
  std::vector<std::vector<std::size_t>> written(_steps.size()), released(_steps.size());
  for (std::size_t t = 0; t < _plan.size(); ++t) {
    const auto& p = _plan[t];
    if (!p.crosses || p.data != nullptr || p.producer < 0) continue;
    written[static_cast<std::size_t>(p.producer)].push_back(t);
    released[static_cast<std::size_t>(std::max(p.last_reader, p.producer))].push_back(t);
  }
  std::vector<std::size_t> free_buffers, sizes;
  std::vector<std::size_t> buffer_of(_plan.size());
  for (std::size_t s = 0; s < _steps.size(); ++s) {
    for (auto t : written[s]) {
      const std::size_t bytes = m.tensors[t].element_count() * sizeof(float);
      auto best = free_buffers.end();
      for (auto it = free_buffers.begin(); it != free_buffers.end(); ++it) {
        const std::size_t size = sizes[*it];
        if (size >= bytes && (best == free_buffers.end() || size < sizes[*best])) best = it;
      }
      if (best == free_buffers.end()) {
        sizes.push_back(bytes);
        buffer_of[t] = sizes.size() - 1;
      } else {
        buffer_of[t] = *best;
        free_buffers.erase(best);
      }
    }
    for (auto t : released[s]) free_buffers.push_back(buffer_of[t]);
  }
  // One arena for all of them, in huge pages where the system allows: the buffers are
  // swept once or twice per run, and 4 KiB pages would cost a TLB miss every 4 KiB.
  std::vector<std::size_t> offsets(sizes.size());
  std::size_t total = 0;
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    offsets[b] = total;
    total += (sizes[b] + XNN_EXTRA_BYTES + AlignedBuffer::ALIGNMENT - 1) / AlignedBuffer::ALIGNMENT * AlignedBuffer::ALIGNMENT;
  }
  _arena = HugePageBuffer(total);
  for (std::size_t s = 0; s < _steps.size(); ++s) {
    for (auto t : written[s]) _plan[t].data = reinterpret_cast<float*>(_arena.data() + offsets[buffer_of[t]]);
  }
}

void XnnGraph::build_steps() {
  for (std::size_t s = 0; s < _steps.size(); ++s) {
    Step& step = _steps[s];
    if (step.on_host()) continue;
    step.serial = create_runtime(step, s, nullptr);
    if (_pool != nullptr) step.parallel = create_runtime(step, s, _pool);
  }
}

XnnGraph::SubgraphPtr XnnGraph::define_subgraph(const Step& step, std::size_t index) const {
  const auto& m = _model;
  auto fail = [&](const std::string& what, xnn_status status) {
    throw ModelError(m.label() + ": XNNPACK refused " + what + " (status " + std::to_string(status) + ")");
  };
  xnn_subgraph_t raw = nullptr;
  if (auto s = xnn_create_subgraph(static_cast<std::uint32_t>(m.tensors.size()), 0, &raw); s != xnn_status_success) {
    fail("the subgraph", s);
  }
  SubgraphPtr subgraph(raw);
  std::vector<std::int32_t> values;
  for (auto i : step.operators) {
    const auto& op = m.operators[i];
    for (auto t : xnn_value_operands(op)) values.push_back(t);
    values.push_back(op.outputs[0]);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (auto t : values) {
    const auto& p = _plan[static_cast<std::size_t>(t)];
    const auto& tensor = m.tensors[static_cast<std::size_t>(t)];
    std::uint32_t flags = 0;
    if (p.crosses && !tensor.is_constant()) {
      flags = p.producer == static_cast<int>(index) ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT;
    }
    std::uint32_t value_id = 0;
    const xnn_status s = xnn_define_tensor_value(subgraph.get(), xnn_datatype_fp32, p.dims.size(), p.dims.data(),
                                                 tensor.data, static_cast<std::uint32_t>(t), flags, &value_id);
    if (s != xnn_status_success) fail("tensor " + std::to_string(t) + " '" + tensor.name + "'", s);
  }
  for (auto i : step.operators) {
    const auto& op = m.operators[i];
    if (auto s = define_xnn_operator(subgraph.get(), m, op); s != xnn_status_success) {
      fail("operator " + std::to_string(i) + " (" + std::string(op_name(op.op)) + ")", s);
    }
  }
  return subgraph;
}

XnnGraph::RuntimePtr XnnGraph::create_runtime(const Step& step, std::size_t index, pthreadpool_t pool) const {
  const SubgraphPtr subgraph = define_subgraph(step, index);
  // Workers keep spinning between steps and between the graphs of one frame; the
  // caller sends them to sleep when its burst of work is over (ThreadPool).
  xnn_runtime_t raw = nullptr;
  if (auto s = xnn_create_runtime_v2(subgraph.get(), pool, 0, &raw);
      s != xnn_status_success) {
    throw ModelError(_model.label() + ": XNNPACK refused the runtime (status " + std::to_string(s) + ")");
  }
  RuntimePtr runtime(raw);
  // Bound once: the buffers never move, so runs need no setup.
  std::vector<xnn_external_value> externals;
  for (auto i : step.operators) {
    const auto& op = _model.operators[i];
    auto bind = [&](std::int32_t t) {
      const auto& p = _plan[static_cast<std::size_t>(t)];
      if (!p.crosses || _model.tensors[static_cast<std::size_t>(t)].is_constant()) return;
      const auto id = static_cast<std::uint32_t>(t);
      if (std::none_of(externals.begin(), externals.end(), [&](const xnn_external_value& e) { return e.id == id; })) {
        externals.push_back({id, p.data});
      }
    };
    for (auto t : xnn_value_operands(op)) bind(t);
    bind(op.outputs[0]);
  }
  if (auto s = xnn_setup_runtime(runtime.get(), externals.size(), externals.data()); s != xnn_status_success) {
    throw ModelError(_model.label() + ": XNNPACK refused the input and output buffers (status " + std::to_string(s) + ")");
  }
  return runtime;
}

std::size_t XnnGraph::host_operator_count() const {
  return static_cast<std::size_t>(
      std::accumulate(_steps.begin(), _steps.end(), std::size_t{0},
                      [](std::size_t n, const Step& s) { return n + (s.on_host() ? s.operators.size() : 0); }));
}

std::span<float> XnnGraph::input(std::size_t index) {
  auto& b = _inputs.at(index);
  return {b.as<float>(), b.size() / sizeof(float)};
}

std::span<const float> XnnGraph::output(std::size_t index) const {
  const auto& b = _outputs.at(index);
  return {b.as<float>(), b.size() / sizeof(float)};
}

void XnnGraph::run(bool parallel) {
  const bool pooled = parallel && _pool != nullptr;
  for (std::size_t s = 0; s < _steps.size(); ++s) {
    const Step& step = _steps[s];
    auto data = [&](std::int32_t t) { return _plan[static_cast<std::size_t>(t)].data; };
    if (step.block) {
      const auto& dw = _model.operators[step.operators.front()];
      const auto& prelu = _model.operators[step.operators.back()];
      step.block->run(data(dw.inputs[0]), data(prelu.outputs[0]), pooled ? _pool : nullptr);
      continue;
    }
    if (step.downsample) {
      const auto& pool = _model.operators[step.operators[0]];
      const auto& pad = _model.operators[step.operators[1]];
      const auto& add = _model.operators[step.operators[2]];
      const auto z = add.inputs[0] == pad.outputs[0] ? add.inputs[1] : add.inputs[0];
      step.downsample->run(data(pool.inputs[0]), data(z), data(_model.operators[step.operators[3]].outputs[0]),
                           pooled ? _pool : nullptr);
      continue;
    }
    if (step.patches) {
      const auto& op = _model.operators[step.operators.front()];
      step.patches->run(data(op.inputs[0]), data(op.outputs[0]), pooled ? _pool : nullptr);
      continue;
    }
    if (step.pointwise) {
      const auto& op = _model.operators[step.operators.front()];
      step.pointwise->run(data(op.inputs[0]), data(op.outputs[0]), pooled ? _pool : nullptr);
      continue;
    }
    if (step.depthwise) {
      const auto& op = _model.operators[step.operators.front()];
      step.depthwise->run(data(op.inputs[0]), data(op.outputs[0]), pooled ? _pool : nullptr);
      continue;
    }
    if (step.add_prelu) {
      // ADD + PRELU, ADD alone or PRELU alone: the first operator's inputs, the last one's output.
      const auto& first = _model.operators[step.operators.front()];
      const auto& last = _model.operators[step.operators.back()];
      const float* b = first.op == BuiltinOp::ADD ? data(first.inputs[1]) : nullptr;
      step.add_prelu->run(data(first.inputs[0]), b, data(last.outputs[0]), pooled ? _pool : nullptr);
      continue;
    }
    if (auto status = xnn_invoke_runtime(pooled ? step.parallel.get() : step.serial.get());
        status != xnn_status_success) {
      throw ModelError(_model.label() + ": XNNPACK run failed (status " + std::to_string(status) + ")");
    }
  }
}

}  // namespace darrowin
