#include "darrowin/vision/inference/xnn_graph.h"

#include <algorithm>
#include <mutex>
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

void XnnGraph::RuntimeDeleter::operator()(xnn_runtime* runtime) const { xnn_delete_runtime(runtime); }
void XnnGraph::SubgraphDeleter::operator()(xnn_subgraph* subgraph) const { xnn_delete_subgraph(subgraph); }

XnnGraph::XnnGraph(TfliteModel model, const ThreadPool& pool) : _model(std::move(model)) {
  initialize_xnnpack();
  plan_values();
  allocate_buffers();
  _serial_runtime = create_runtime(nullptr);
  if (pool.get() != nullptr) _parallel_runtime = create_runtime(pool.get());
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

XnnGraph::SubgraphPtr XnnGraph::define_subgraph() const {
  const auto& m = _model;
  auto fail = [&](const std::string& what, xnn_status status) {
    throw ModelError(m.label() + ": XNNPACK refused " + what + " (status " + std::to_string(status) + ")");
  };
  xnn_subgraph_t raw = nullptr;
  if (auto s = xnn_create_subgraph(static_cast<std::uint32_t>(m.tensors.size()), 0, &raw); s != xnn_status_success) {
    fail("the subgraph", s);
  }
  SubgraphPtr subgraph(raw);
  for (std::size_t t = 0; t < _plan.size(); ++t) {
    const auto& p = _plan[t];
    if (!p.used) continue;
    const auto& tensor = m.tensors[t];
    std::uint32_t value_id = 0;
    const xnn_status s = xnn_define_tensor_value(subgraph.get(), xnn_datatype_fp32, p.dims.size(), p.dims.data(),
                                                 tensor.data, static_cast<std::uint32_t>(t), p.flags, &value_id);
    if (s != xnn_status_success) fail("tensor " + std::to_string(t) + " '" + tensor.name + "'", s);
  }
  for (std::size_t i = 0; i < m.operators.size(); ++i) {
    const auto& op = m.operators[i];
    if (auto s = define_xnn_operator(subgraph.get(), m, op); s != xnn_status_success) {
      fail("operator " + std::to_string(i) + " (" + std::string(op_name(op.op)) + ")", s);
    }
  }
  return subgraph;
}

void XnnGraph::allocate_buffers() {
  const auto& m = _model;
  for (auto t : m.inputs) {
    const auto& tensor = m.tensors[static_cast<std::size_t>(t)];
    _inputs.emplace_back(tensor.element_count() * sizeof(float), XNN_EXTRA_BYTES);
    _externals.push_back({static_cast<std::uint32_t>(t), _inputs.back().data()});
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
        _externals.push_back({static_cast<std::uint32_t>(part), base + offset});
        offset += m.tensors[static_cast<std::size_t>(part)].element_count();
      }
    } else {
      _externals.push_back({static_cast<std::uint32_t>(t), base});
    }
  }
}

XnnGraph::RuntimePtr XnnGraph::create_runtime(pthreadpool_t pool) {
  const SubgraphPtr subgraph = define_subgraph();
  // Workers yield after each run rather than spin, so the other core is free for the
  // UI and the system between frames.
  xnn_runtime_t raw = nullptr;
  if (auto s = xnn_create_runtime_v2(subgraph.get(), pool, XNN_FLAG_YIELD_WORKERS, &raw); s != xnn_status_success) {
    throw ModelError(_model.label() + ": XNNPACK refused the runtime (status " + std::to_string(s) + ")");
  }
  RuntimePtr runtime(raw);
  // Bound once: the buffers never move, so runs need no setup.
  if (auto s = xnn_setup_runtime(runtime.get(), _externals.size(), _externals.data()); s != xnn_status_success) {
    throw ModelError(_model.label() + ": XNNPACK refused the input and output buffers (status " + std::to_string(s) + ")");
  }
  return runtime;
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
  xnn_runtime* runtime = parallel && _parallel_runtime ? _parallel_runtime.get() : _serial_runtime.get();
  if (auto s = xnn_invoke_runtime(runtime); s != xnn_status_success) {
    throw ModelError(_model.label() + ": XNNPACK run failed (status " + std::to_string(s) + ")");
  }
}

}  // namespace darrowin
