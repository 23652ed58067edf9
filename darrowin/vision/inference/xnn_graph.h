#pragma once
// A loaded TFLite model running as one XNNPACK subgraph runtime. Input and output
// buffers are allocated once and bound once, so a run costs no allocation and no copy:
// callers write the input in place and read the outputs in place.
#include <pthreadpool.h>
#include <xnnpack.h>

#include <cstddef>
#include <memory>
#include <cstdint>
#include <span>
#include <vector>

#include "darrowin/vision/inference/aligned_buffer.h"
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
  std::size_t threads() const { return _threads; }

 private:
  pthreadpool_t _pool = nullptr;
  std::size_t _threads = 1;
};

class XnnGraph {
 public:
  // Builds the XNNPACK runtimes for `model`: one on the calling thread and, when
  // `pool` has more than one thread, one on the pool, both bound to the same buffers.
  // `pool` must outlive the graph. Throws ModelError (naming the model) when XNNPACK
  // refuses the graph.
  XnnGraph(TfliteModel model, const ThreadPool& pool);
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

  bool has_parallel() const { return _parallel_runtime != nullptr; }

  const TfliteModel& model() const { return _model; }

 private:
  struct SubgraphDeleter {
    void operator()(xnn_subgraph* subgraph) const;
  };
  using SubgraphPtr = std::unique_ptr<xnn_subgraph, SubgraphDeleter>;

  void plan_values();
  SubgraphPtr define_subgraph() const;
  void allocate_buffers();

  struct RuntimeDeleter {
    void operator()(xnn_runtime* runtime) const;
  };

  using RuntimePtr = std::unique_ptr<xnn_runtime, RuntimeDeleter>;
  RuntimePtr create_runtime(pthreadpool_t pool);

  // How each tensor becomes an XNNPACK value.
  struct ValuePlan {
    bool used = false;
    std::uint32_t flags = 0;
    std::vector<std::size_t> dims;
  };

  TfliteModel _model;  // XNNPACK keeps pointers into its constants
  std::vector<ValuePlan> _plan;
  std::vector<xnn_external_value> _externals;
  RuntimePtr _serial_runtime;
  RuntimePtr _parallel_runtime;
  std::vector<AlignedBuffer> _inputs;
  std::vector<AlignedBuffer> _outputs;
};

}  // namespace darrowin
