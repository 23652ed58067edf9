// Hand tracker speed: HandTracker::process on the test photos letterboxed into
// 960x540 camera-sized frames, with the time split into the palm model, the landmark
// model, the rest of the processing and the preview drawing, for 1 and 2 inference
// threads. Goals: process median <= 8 ms; the two models together <= 7 ms; all the
// rest (drawing included) <= 1 ms.
//
//   build-vision/bench/bench_tracker [--benchmark_filter=Process]
//
// Counters are per process() call in milliseconds: median_ms (of all calls), and the
// mean split palm_ms, landmark_ms, other_ms (warps, decoding, NMS, region, projection)
// and drawing_ms (preview copy and drawing); parallel_share is the fraction of frames
// whose models ran on two threads.
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "darrowin/vision/hand_drawing.h"
#include "darrowin/vision/hand_tracker.h"
#include "darrowin/vision/inference/model_bundle.h"
#include "darrowin/vision/inference/xnn_graph.h"

namespace {

const std::filesystem::path kSource = TAVRIX_SOURCE_DIR;

// Every test photo scaled to fit 960x540 and centred on dark grey, as a camera frame.
const std::vector<cv::Mat>& frames() {
  static const std::vector<cv::Mat> all = [] {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(kSource / "tests/data/hands/images")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<cv::Mat> out;
    for (const auto& f : files) {
      const cv::Mat image = cv::imread(f.string(), cv::IMREAD_COLOR);
      const double scale = std::min(960.0 / image.cols, 540.0 / image.rows);
      cv::Mat scaled;
      cv::resize(image, scaled, {}, scale, scale, cv::INTER_AREA);
      cv::Mat frame(540, 960, CV_8UC3, cv::Scalar::all(32));
      scaled.copyTo(frame(cv::Rect((960 - scaled.cols) / 2, (540 - scaled.rows) / 2, scaled.cols, scaled.rows)));
      out.push_back(frame);
    }
    return out;
  }();
  return all;
}

std::filesystem::path bundle() { return kSource / "darrowin/assets/hand_landmarker.task"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_Process(benchmark::State& state) {
  darrowin::HandTracker tracker(bundle(), 1, 0.65, 0.65, static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const auto& all = frames();
  for (const auto& f : all) tracker.process(f);  // warm-up
  std::vector<double> totals;
  darrowin::TrackerTimings sum;
  std::size_t i = 0, parallel_frames = 0;
  for (auto _ : state) {
    auto result = tracker.process(all[i++ % all.size()]);
    benchmark::DoNotOptimize(result);
    const auto& t = tracker.last_timings();
    totals.push_back(t.total_ms);
    sum.palm_model_ms += t.palm_model_ms;
    sum.landmark_model_ms += t.landmark_model_ms;
    sum.processing_ms += t.processing_ms;
    sum.drawing_ms += t.drawing_ms;
    parallel_frames += t.parallel ? 1 : 0;
  }
  const double n = static_cast<double>(totals.size());
  state.counters["median_ms"] = median(totals);
  state.counters["palm_ms"] = sum.palm_model_ms / n;
  state.counters["landmark_ms"] = sum.landmark_model_ms / n;
  state.counters["other_ms"] = sum.processing_ms / n;
  state.counters["drawing_ms"] = sum.drawing_ms / n;
  state.counters["parallel_share"] = static_cast<double>(parallel_frames) / n;
}
// 1 thread; 2 threads on every frame; 2 threads while they pay (the default).
BENCHMARK(BM_Process)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->ArgNames({"threads", "adaptive"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// The two graphs alone, on a fixed input, to see the models apart from the pipeline;
// with the host kernels (the default where the CPU has AVX-512F) and all in XNNPACK.
void BM_Model(benchmark::State& state) {
  const std::string_view names[] = {darrowin::HAND_DETECTOR_MEMBER, darrowin::HAND_LANDMARKS_MEMBER};
  const auto members = darrowin::read_bundle_members(bundle(), names);
  const auto& bytes = members[static_cast<std::size_t>(state.range(0))];
  darrowin::ThreadPool pool(static_cast<std::size_t>(state.range(1)));
  darrowin::XnnGraph graph(darrowin::TfliteModel::load({bytes.data(), bytes.size()}, "model"), pool,
                           state.range(2) != 0);
  std::fill(graph.input(0).begin(), graph.input(0).end(), 0.5f);
  graph.run();
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    graph.run();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["median_ms"] = median(runs);
  state.counters["host_operators"] = static_cast<double>(graph.host_operator_count());
  state.SetLabel(state.range(0) == 0 ? "palm" : "landmark");
}
BENCHMARK(BM_Model)
    ->ArgsProduct({{0, 1}, {1, 2}, {1, 0}})
    ->ArgNames({"model", "threads", "host"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Preview copy and drawing of a 21-point hand on a 960x540 frame.
void BM_Drawing(benchmark::State& state) {
  const cv::Mat frame = frames().front();
  darrowin::LandmarkSeq hand;
  for (int i = 0; i < 21; ++i) hand.push_back({0.3 + 0.02 * i, 0.7 - 0.025 * i, 0.0, {}, {}});
  cv::Mat preview;
  for (auto _ : state) {
    frame.copyTo(preview);
    darrowin::_draw_task_landmarks(preview, hand);
    benchmark::DoNotOptimize(preview.data);
  }
}
BENCHMARK(BM_Drawing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
