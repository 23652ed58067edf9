#pragma once
// A loaded TFLite model running as one XNNPACK subgraph runtime. Input and output
// buffers are allocated once and bound once, so a run costs no allocation and no copy:
// callers write the input in place and read the outputs in place.
#include <pthreadpool.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "darrowin/vision/inference/aligned_buffer.h"
#include "darrowin/vision/inference/tflite_model.h"

struct xnn_runtime;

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
  // Builds the XNNPACK runtime for `model`; `pool` must outlive the graph. Throws
  // ModelError (naming the model) when XNNPACK refuses the graph.
  XnnGraph(TfliteModel model, const ThreadPool& pool);
  ~XnnGraph();
  XnnGraph(const XnnGraph&) = delete;
  XnnGraph& operator=(const XnnGraph&) = delete;

  // The buffer of model input `index`, to be filled before run().
  std::span<float> input(std::size_t index);
  // The buffer of model output `index`, valid after run() until the next run().
  std::span<const float> output(std::size_t index) const;

  // Runs the graph once; throws ModelError if XNNPACK reports a failure.
  void run();

  const TfliteModel& model() const { return _model; }

 private:
  void build(const ThreadPool& pool);

  struct RuntimeDeleter {
    void operator()(xnn_runtime* runtime) const;
  };

  TfliteModel _model;  // XNNPACK keeps pointers into its constants
  std::unique_ptr<xnn_runtime, RuntimeDeleter> _runtime;
  std::vector<AlignedBuffer> _inputs;
  std::vector<AlignedBuffer> _outputs;
};

}  // namespace darrowin
