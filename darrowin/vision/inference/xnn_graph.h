#pragma once
// A loaded TFLite model run by XNNPACK and, where the CPU allows, by the host kernels
// (host_kernel.h), which take over the layers XNNPACK runs slowest. The graph is a
// chain of steps: host kernels, and XNNPACK runtimes for the runs of operators between
// them, joined by buffers this graph owns. Input and output buffers are allocated once
// and bound once, so a run costs no allocation and no copy: callers write the input in
// place and read the outputs in place.
#include <pthreadpool.h>
#include <xnnpack.h>

#include <cstddef>
#include <memory>
#include <cstdint>
#include <span>
#include <vector>

#include "darrowin/vision/inference/aligned_buffer.h"
#include "darrowin/vision/inference/host_kernel.h"
#include "darrowin/vision/inference/tflite_model.h"

namespace darrowin {

// A pthreadpool shared by the graphs of one tracker. One thread means no pool: XNNPACK
// then runs on the calling thread alone.
class ThreadPool {
 public:
  // A pool of `threads` threads in all, the calling thread included (at least 1).
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The pool handle for XNNPACK, or nullptr for the calling thread alone.
  pthreadpool_t get() const { return _pool; }

  // Sends the workers to sleep now instead of letting them spin for the next task:
  // call it when a burst of work (a frame) is over, so the other cores are free.
  void let_workers_sleep() const;
  std::size_t threads() const { return _threads; }

 private:
  pthreadpool_t _pool = nullptr;
  std::size_t _threads = 1;
};

class XnnGraph {
 public:
  // Builds the runtimes for `model`: each step on the calling thread and, when `pool`
  // has more than one thread, on the pool, all bound to the same buffers. With
  // `host_kernels` false every operator stays in XNNPACK. `pool` must outlive the
  // graph. Throws ModelError (naming the model) when XNNPACK refuses the graph.
  XnnGraph(TfliteModel model, const ThreadPool& pool, bool host_kernels = true);
  ~XnnGraph();
  XnnGraph(const XnnGraph&) = delete;
  XnnGraph& operator=(const XnnGraph&) = delete;

  // The buffer of model input `index`, to be filled before run().
  std::span<float> input(std::size_t index);
  // The buffer of model output `index`, valid after run() until the next run().
  std::span<const float> output(std::size_t index) const;

  // Runs the graph once, on the pool when `parallel` and a pool exists; throws
  // ModelError if XNNPACK reports a failure.
  void run(bool parallel = true);

  bool has_parallel() const { return _pool != nullptr; }

  // How many model operators run on the host kernels rather than in XNNPACK.
  std::size_t host_operator_count() const;

  const TfliteModel& model() const { return _model; }

 private:
  struct SubgraphDeleter {
    void operator()(xnn_subgraph* subgraph) const;
  };
  using SubgraphPtr = std::unique_ptr<xnn_subgraph, SubgraphDeleter>;

  struct RuntimeDeleter {
    void operator()(xnn_runtime* runtime) const;
  };
  using RuntimePtr = std::unique_ptr<xnn_runtime, RuntimeDeleter>;

  // How each tensor becomes an XNNPACK value.
  struct ValuePlan {
    bool used = false;
    std::uint32_t flags = 0;
    std::vector<std::size_t> dims;
    int producer = -1;       // step that writes it; -1 for a model input
    int last_reader = -1;    // last step that reads it
    bool crosses = false;    // passed between steps or to the caller: has a buffer of ours
  };

  // A run of operators in one XNNPACK runtime, or a host kernel.
  struct Step {
    std::vector<std::size_t> operators;  // indices into the model's operators
    std::unique_ptr<HostKernel> host;
    RuntimePtr serial;
    RuntimePtr parallel;
  };

  void plan_values();
  void plan_steps(bool host_kernels);
  void allocate_buffers();
  void build_steps();
  // The tensors a step's XNNPACK operators read or write, each once.
  std::vector<std::int32_t> step_values(const Step& step) const;
  // True when tensor t lives in a buffer of ours rather than inside a runtime.
  bool is_external(std::int32_t t) const;
  SubgraphPtr define_subgraph(const Step& step, std::size_t index) const;
  RuntimePtr create_runtime(const Step& step, std::size_t index, pthreadpool_t pool) const;

  TfliteModel _model;  // XNNPACK keeps pointers into its constants
  pthreadpool_t _pool = nullptr;
  std::vector<ValuePlan> _plan;
  std::vector<Step> _steps;
  std::vector<AlignedBuffer> _inputs;
  std::vector<AlignedBuffer> _outputs;
  std::vector<float*> _tensor_data;  // per tensor: its buffer of ours, or nullptr
  AlignedBuffer _arena;  // tensors passed from one step to another, in huge pages
};

}  // namespace darrowin
