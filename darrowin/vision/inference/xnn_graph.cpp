/*
 * Runs a checked TfliteModel as an ordered list of steps, each either a host kernel claiming a run
 * of operators or an XNNPACK runtime built from consecutive operators. The constructor's order
 * matters: plan_values decides which tensors become XNNPACK values and with what dims, plan_steps
 * groups operators and records each value's producing and last reading step, allocate_buffers
 * gives inputs, outputs and every value crossing a step boundary a fixed address, and build_steps
 * binds those addresses into runtimes once. CONCATENATION never executes; its inputs are written
 * straight into slices of its output buffer. run then invokes the steps in order, serially or on
 * the shared pthreadpool.
 */
#include "darrowin/vision/inference/xnn_graph.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <string>

#include "darrowin/vision/inference/model_error.h"
#include "darrowin/vision/inference/xnn_operators.h"

namespace darrowin {
namespace {

// xnn_initialize runs once per process however many graphs are built; its status is kept, so a
// failed initialization makes this throw on every later call too.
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

// At least one thread; with one, no pthreadpool is created.
ThreadPool::ThreadPool(std::size_t threads) : _threads(std::max<std::size_t>(threads, 1)) {
  if (_threads > 1) {
    _pool = pthreadpool_create(_threads);
    if (_pool == nullptr) _threads = 1;  // run on the calling thread rather than fail
  }
}

ThreadPool::~ThreadPool() {
  if (_pool) pthreadpool_destroy(_pool);
}

// Submits an empty job of one item per thread with PTHREADPOOL_FLAG_YIELD_WORKERS, so the workers
// finish it and yield instead of spinning for more work.
void ThreadPool::let_workers_sleep() const {
  if (_pool == nullptr) return;
  pthreadpool_parallelize_1d(
      _pool, [](void*, std::size_t) {}, nullptr, _threads, PTHREADPOOL_FLAG_YIELD_WORKERS);
}

void XnnGraph::RuntimeDeleter::operator()(xnn_runtime* runtime) const { xnn_delete_runtime(runtime); }
void XnnGraph::SubgraphDeleter::operator()(xnn_subgraph* subgraph) const { xnn_delete_subgraph(subgraph); }

// Only the pool's pthreadpool handle is kept, so the ThreadPool has to outlive this graph.
XnnGraph::XnnGraph(TfliteModel model, const ThreadPool& pool, bool host_kernels)
    : _model(std::move(model)), _pool(pool.get()) {
  initialize_xnnpack();
  plan_values();
  plan_steps(host_kernels);
  allocate_buffers();
  build_steps();
}

XnnGraph::~XnnGraph() = default;

// Marks every tensor an operator reads through xnn_value_operands, or writes as its first output,
// as used, and gives used tensors the model's dims. Graph inputs are always used; model outputs
// become external outputs only if some operator touches them.
void XnnGraph::plan_values() {
  const auto& m = _model;
  _plan.assign(m.tensors.size(), {});
  auto& plan = _plan;
  for (const auto& op : m.operators) {
    for (auto t : xnn_value_operands(op)) plan[static_cast<std::size_t>(t)].used = true;
    if (op.op == BuiltinOp::CONCATENATION) {
      // Each input lands in its slice of the output buffer (see the loader's checks).
      for (auto t : op.inputs) plan[static_cast<std::size_t>(t)].flags |= XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
      // The concatenation's own output is not marked here, since no XNNPACK node writes it.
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
    // An override passes while the tensor still has its model dims or already has this same
    // override; two operators wanting different layouts for one tensor are refused.
    if (p.dims != dims && p.dims != dims_of(m.tensors[static_cast<std::size_t>(t)])) {
      throw ModelError(m.label() + ": tensor " + std::to_string(t) + " is used with two different layouts");
    }
    p.dims = std::move(dims);
  };
  for (const auto& op : m.operators) {
    if (op.op == BuiltinOp::PRELU) {
      const auto& in = m.tensors[static_cast<std::size_t>(op.inputs[0])].shape;
      // The slope of a [1,H,W,C] input becomes {C}, e.g. {32} for a 32-channel input.
      override_dims(op.inputs[1], {static_cast<std::size_t>(in[3])});
    } else if (op.op == BuiltinOp::MEAN && !op.options.keep_dims) {
      const auto& out = m.tensors[static_cast<std::size_t>(op.outputs[0])].shape;
      // MEAN without keep_dims yields [N,C]; XNNPACK's pooling writes [N,1,1,C], so [1,64] becomes
      // {1,1,1,64}.
      override_dims(op.outputs[0], {static_cast<std::size_t>(out[0]), 1, 1, static_cast<std::size_t>(out[1])});
    }
  }
}

void XnnGraph::plan_steps(bool host_kernels) {
  const auto& m = _model;
  for (std::size_t i = 0; i < m.operators.size(); ++i) {
    if (m.operators[i].op == BuiltinOp::CONCATENATION) continue;  // no node: its inputs are laid out in place
    // HostKernel::match may claim operator_count operators starting at i; they form one host step.
    // Otherwise the operator joins the current XNNPACK step, opening a new one at the start or
    // after a host step.
    if (auto kernel = host_kernels ? HostKernel::match(m, i) : nullptr) {
      Step step;
      for (std::size_t k = 0; k < kernel->operator_count(); ++k) step.operators.push_back(i + k);
      // Skips the claimed operators; the loop's ++i moves past the last of them.
      i += kernel->operator_count() - 1;
      step.host = std::move(kernel);
      _steps.push_back(std::move(step));
    } else {
      if (_steps.empty() || _steps.back().host) _steps.emplace_back();
      _steps.back().operators.push_back(i);
    }
  }
  // Which step writes and reads each value; a value read outside the step that wrote
  // it, or handed to the caller, needs a buffer of ours.
  for (auto& p : _plan) p.crosses = (p.flags & (XNN_VALUE_FLAG_EXTERNAL_INPUT | XNN_VALUE_FLAG_EXTERNAL_OUTPUT)) != 0;
  // Steps are walked in order, so a value's producer is recorded before any later step reads it; a
  // read in any step other than the producer's marks the value as crossing.
  for (std::size_t s = 0; s < _steps.size(); ++s) {
    for (auto i : _steps[s].operators) {
      const auto& op = m.operators[i];
      for (auto t : xnn_value_operands(op)) {
        auto& p = _plan[static_cast<std::size_t>(t)];
        // Constants are baked into the subgraph and need neither a buffer nor a lifetime.
        if (m.tensors[static_cast<std::size_t>(t)].is_constant()) continue;
        p.last_reader = static_cast<int>(s);
        if (p.producer != static_cast<int>(s)) p.crosses = true;
      }
      _plan[static_cast<std::size_t>(op.outputs[0])].producer = static_cast<int>(s);
    }
  }
}

void XnnGraph::allocate_buffers() {
  const auto& m = _model;
  auto& data = _tensor_data;
  data.assign(m.tensors.size(), nullptr);
  for (auto t : m.inputs) {
    const auto& tensor = m.tensors[static_cast<std::size_t>(t)];
    // Inputs and outputs get buffers of their own, with XNN_EXTRA_BYTES of padding because XNNPACK
    // may read past a tensor's end.
    _inputs.emplace_back(tensor.element_count() * sizeof(float), XNN_EXTRA_BYTES);
    data[static_cast<std::size_t>(t)] = _inputs.back().as<float>();
  }
  for (auto t : m.outputs) {
    const auto& tensor = m.tensors[static_cast<std::size_t>(t)];
    _outputs.emplace_back(tensor.element_count() * sizeof(float), XNN_EXTRA_BYTES);
    auto* base = _outputs.back().as<float>();
    const auto producer = std::find_if(m.operators.begin(), m.operators.end(),
                                       [&](const ModelOperator& op) { return op.outputs[0] == t; });
    // Consecutive inputs get consecutive slices: inputs of 100 and 50 elements land at offsets 0
    // and 100.
    if (producer != m.operators.end() && producer->op == BuiltinOp::CONCATENATION) {
      // Leading dimensions are 1, so the slices along the axis are contiguous.
      std::size_t offset = 0;
      for (auto part : producer->inputs) {
        data[static_cast<std::size_t>(part)] = base + offset;
        offset += m.tensors[static_cast<std::size_t>(part)].element_count();
      }
    } else {
      data[static_cast<std::size_t>(t)] = base;
    }
  }
  // Values passed between steps share buffers once their last reader has run, so the
  // working set stays close to what one XNNPACK runtime would use.
  std::vector<std::vector<std::size_t>> written(_steps.size()), released(_steps.size());
  for (std::size_t t = 0; t < _plan.size(); ++t) {
    const auto& p = _plan[t];
    // Skips values that do not cross, already have an address (inputs, outputs, concatenation
    // slices) or have no producing step.
    if (!p.crosses || data[t] != nullptr || p.producer < 0) continue;
    written[static_cast<std::size_t>(p.producer)].push_back(t);
    // Released after the later of its writing and last reading step; buffers freed at a step are
    // reused only by values written in later steps.
    released[static_cast<std::size_t>(std::max(p.last_reader, p.producer))].push_back(t);
  }
  std::vector<std::size_t> free_buffers, sizes;
  std::vector<std::size_t> buffer_of(_plan.size());
  // Each written value takes the smallest free buffer large enough, or a new one. Releases come
  // after all of a step's writes, so a step never writes over a buffer it still reads. With free
  // buffers of 4 KB and 16 KB, a 3 KB value takes the 4 KB one.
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
  // swept once or twice per run.
  std::vector<std::size_t> offsets(sizes.size());
  std::size_t total = 0;
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    offsets[b] = total;
    // Each buffer plus XNN_EXTRA_BYTES is rounded up to ALIGNMENT so every offset stays aligned;
    // with an alignment of 64 and 16 extra bytes, a 100-byte buffer takes 128.
    total += (sizes[b] + XNN_EXTRA_BYTES + AlignedBuffer::ALIGNMENT - 1) / AlignedBuffer::ALIGNMENT * AlignedBuffer::ALIGNMENT;
  }
  _arena = AlignedBuffer(total, 0, AlignedBuffer::Pages::LARGE);
  // Values that share a buffer index share an address; addresses are taken only once the arena
  // exists.
  for (std::size_t s = 0; s < _steps.size(); ++s) {
    for (auto t : written[s]) data[t] = reinterpret_cast<float*>(_arena.data() + offsets[buffer_of[t]]);
  }
}

// A runtime is tied to the pool it is created with, so each XNNPACK step gets a serial runtime
// plus a pooled one when a pool exists; host steps need neither.
void XnnGraph::build_steps() {
  for (std::size_t s = 0; s < _steps.size(); ++s) {
    Step& step = _steps[s];
    if (step.host) continue;
    step.serial = create_runtime(step, s, nullptr);
    if (_pool != nullptr) step.parallel = create_runtime(step, s, _pool);
  }
}

// Sorted and deduplicated so a value used by several operators in the step is defined only once.
std::vector<std::int32_t> XnnGraph::step_values(const Step& step) const {
  std::vector<std::int32_t> values;
  for (auto i : step.operators) {
    const auto& op = _model.operators[i];
    for (auto t : xnn_value_operands(op)) values.push_back(t);
    values.push_back(op.outputs[0]);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Crossing run-time values live in our buffers; constants carry their data inside the subgraph.
bool XnnGraph::is_external(std::int32_t t) const {
  return _plan[static_cast<std::size_t>(t)].crosses && !_model.tensors[static_cast<std::size_t>(t)].is_constant();
}

XnnGraph::SubgraphPtr XnnGraph::define_subgraph(const Step& step, std::size_t index) const {
  const auto& m = _model;
  auto fail = [&](const std::string& what, xnn_status status) {
    throw ModelError(m.label() + ": XNNPACK refused " + what + " (status " + std::to_string(status) + ")");
  };
  xnn_subgraph_t raw = nullptr;
  // Value ids are tensor indices, so the subgraph reserves ids for every tensor even if the step
  // defines only a few.
  if (auto s = xnn_create_subgraph(static_cast<std::uint32_t>(m.tensors.size()), 0, &raw); s != xnn_status_success) {
    fail("the subgraph", s);
  }
  SubgraphPtr subgraph(raw);
  for (auto t : step_values(step)) {
    const auto& p = _plan[static_cast<std::size_t>(t)];
    const auto& tensor = m.tensors[static_cast<std::size_t>(t)];
    std::uint32_t flags = 0;
    if (is_external(t)) {
      // A crossing value is an external output in the step that produces it and an external input
      // in every other step.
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
  for (auto t : step_values(step)) {
    if (is_external(t)) externals.push_back({static_cast<std::uint32_t>(t), _tensor_data[static_cast<std::size_t>(t)]});
  }
  if (auto s = xnn_setup_runtime(runtime.get(), externals.size(), externals.data()); s != xnn_status_success) {
    throw ModelError(_model.label() + ": XNNPACK refused the input and output buffers (status " + std::to_string(s) + ")");
  }
  return runtime;
}

// Operators run by host kernels rather than by XNNPACK.
std::size_t XnnGraph::host_operator_count() const {
  return std::accumulate(_steps.begin(), _steps.end(), std::size_t{0},
                         [](std::size_t n, const Step& s) { return n + (s.host ? s.operators.size() : 0); });
}

std::span<float> XnnGraph::input(std::size_t index) {
  // at() throws std::out_of_range for an index past the model's inputs.
  auto& b = _inputs.at(index);
  return {b.as<float>(), b.size() / sizeof(float)};
}

std::span<const float> XnnGraph::output(std::size_t index) const {
  const auto& b = _outputs.at(index);
  return {b.as<float>(), b.size() / sizeof(float)};
}

void XnnGraph::run(bool parallel) {
  // Without a pool, parallel is ignored; host kernels get the same choice as XNNPACK steps. Steps
  // run strictly in order, since each reads buffers earlier steps wrote and the arena reuses them.
  const bool pooled = parallel && _pool != nullptr;
  for (const Step& step : _steps) {
    if (step.host) {
      step.host->run(_tensor_data, pooled ? _pool : nullptr);
      continue;
    }
    if (auto status = xnn_invoke_runtime(pooled ? step.parallel.get() : step.serial.get());
        status != xnn_status_success) {
      throw ModelError(_model.label() + ": XNNPACK run failed (status " + std::to_string(status) + ")");
    }
  }
}

}  // namespace darrowin
