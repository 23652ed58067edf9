// Per-frame cost of the gesture core: recognizer, stability machine and the whole pipeline
// step with a dry-run controller moving the pointer. The "allocs/frame" counter comes from a
// counting global operator new and must stay 0 in the steady state of a held gesture.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "darrowin/config_defaults.h"
#include "darrowin/controller.h"
#include "darrowin/frame_pipeline.h"
#include "darrowin/gesture_state.h"
#include "darrowin/gestures.h"
#include "darrowin/input/recording_injector.h"

namespace {

std::atomic<long long> g_allocations{0};

}  // namespace

// Replacing the global allocation functions is the point here; g++ mistakes the pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace darrowin;

// An upright hand with only the index finger raised (the pose that moves the pointer).
LandmarkSeq index_up_hand(double dx = 0.0) {
  LandmarkSeq lm(21);
  lm[0] = {0.5 + dx, 0.9, 0.0, {}, {}};
  const double xs[5] = {0.4, 0.45, 0.5, 0.55, 0.6};
  for (int f = 0; f < 5; ++f) {
    lm[FINGER_PIPS[f]] = {xs[f] + dx, 0.6, 0.0, {}, {}};
    lm[FINGER_TIPS[f]] = {xs[f] + dx, f == 1 ? 0.45 : 0.72, 0.0, {}, {}};
  }
  lm[4] = {0.4 + dx, 0.7, 0.0, {}, {}};
  return lm;
}

void report_allocations(benchmark::State& state, long long before) {
  state.counters["allocs/frame"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                      static_cast<double>(state.iterations()));
}

void BM_RecognizeAndConfidence(benchmark::State& state) {
  const LandmarkSeq hand = index_up_hand();
  const GestureThresholds thresholds;
  const long long before = g_allocations.load();
  for (auto _ : state) {
    const Gesture g = recognize_gesture(hand, thresholds);
    benchmark::DoNotOptimize(gesture_confidence(g, hand, thresholds));
  }
  report_allocations(state, before);
}
BENCHMARK(BM_RecognizeAndConfidence);

void BM_StateMachineUpdate(benchmark::State& state) {
  GestureStateMachine machine({.stability_frames = 4, .min_confidence = 0.75,
                               .immediate_gestures = {Gesture::FIST, Gesture::OPEN_PALM, Gesture::INDEX_UP}});
  double t = 0.0;
  const long long before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(machine.update(Gesture::TWO_FINGERS, 0.8, t += 0.03));
  report_allocations(state, before);
}
BENCHMARK(BM_StateMachineUpdate);

// One camera frame through the pipeline while control is enabled and the index finger moves
// the pointer: recognize, debounce, hold timer, gate, mapped move_cursor, counters, texts.
void BM_PipelineStepMovingCursor(benchmark::State& state) {
  double now = 0.0;
  FramePipeline pipeline(DEFAULT_CONFIG, [&] { return now; });
  GestureController::Options o;
  o.input_injector = std::make_shared<RecordingInjector>();
  o.clock = [&] { return now; };
  o.safety = pipeline.safety;
  o.dry_run = true;
  pipeline.controller = std::make_unique<GestureController>(pipeline.config, CursorSmoother(0.12, 120.0, 5.0), o);
  pipeline.safety->enable();
  LandmarkSeq hands[2] = {index_up_hand(-0.1), index_up_hand(0.1)};  // the pointer keeps moving
  for (int i = 0; i < 8; ++i) pipeline._handle_landmarks(&hands[i % 2]);  // warm: texts, log ring
  long long frame = 0;
  const long long before = g_allocations.load();
  for (auto _ : state) {
    now += 1.0 / 30.0;
    pipeline._handle_landmarks(&hands[++frame % 2]);
  }
  report_allocations(state, before);
  if (pipeline.metrics.actions_executed < frame) state.SkipWithError("the pointer did not move on every frame");
}
BENCHMARK(BM_PipelineStepMovingCursor);

}  // namespace

BENCHMARK_MAIN();
