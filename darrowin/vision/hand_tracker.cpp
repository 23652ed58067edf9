/*
 * Runs the two-model hand pipeline on each BGR frame. The palm model looks at the whole frame
 * letterboxed into a square, and the landmark model then runs on a rotated crop around each
 * decoded palm, in the decoder's order, until one crop reports a hand. Engine holds the thread
 * pool, both graphs, the decoder and the scratch buffers; _load builds it once, close drops it,
 * and process throws from then on. Each process call also resets and fills _timings and
 * _observation for that frame, and returns a copy of the frame with any landmarks drawn on it.
 */
#include "darrowin/vision/hand_tracker.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "darrowin/errors.h"
#include "darrowin/logging_setup.h"
#include "darrowin/paths.h"
#include "darrowin/vision/hand_drawing.h"
#include "darrowin/vision/image_warp.h"
#include "darrowin/vision/inference/model_bundle.h"
#include "darrowin/vision/inference/xnn_graph.h"
#include "darrowin/vision/palm_decoder.h"
#include "darrowin/vision/thread_choice.h"

namespace darrowin {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::shared_ptr<spdlog::logger> logger() { return get_logger("darrowin.hand_tracker"); }

// These shapes are enforced at load, and process and project_landmarks index the model buffers by
// them.
constexpr std::array<std::int32_t, 4> PALM_INPUT_SHAPE = {1, PALM_INPUT_SIZE, PALM_INPUT_SIZE, 3};
constexpr std::array<std::int32_t, 3> PALM_BOXES_SHAPE = {1, PALM_ANCHOR_COUNT, PALM_VALUES_PER_ANCHOR};
constexpr std::array<std::int32_t, 3> PALM_SCORES_SHAPE = {1, PALM_ANCHOR_COUNT, 1};
constexpr std::array<std::int32_t, 4> LANDMARK_INPUT_SHAPE = {1, LANDMARK_INPUT_SIZE, LANDMARK_INPUT_SIZE, 3};
constexpr std::array<std::int32_t, 2> LANDMARKS_SHAPE = {1, 3 * HAND_LANDMARK_COUNT};
constexpr std::array<std::int32_t, 2> SCALAR_SHAPE = {1, 1};

// Landmark model outputs in subgraph order.
enum LandmarkOutput : std::size_t { LANDMARKS = 0, PRESENCE = 1, HANDEDNESS = 2, WORLD_LANDMARKS = 3 };

// Rejects NaN or infinite values and any region without a positive size, which would make the warp
// meaningless.
bool finite_roi(const HandRoi& r) {
  return std::isfinite(r.x_center) && std::isfinite(r.y_center) && std::isfinite(r.width) && std::isfinite(r.height) &&
         std::isfinite(r.rotation) && r.width > 0.0 && r.height > 0.0;
}

// Loads and checks one bundle member as the graph the tracker expects.
TfliteModel load_member(const AlignedBuffer& bytes, const std::string& label) {
  return TfliteModel::load({bytes.data(), bytes.size()}, label);
}

}  // namespace

// Everything process() needs, created once per tracker.
struct HandTracker::Engine {
  // Parallel runs are offered to ThreadChoice only when both graphs support them.
  Engine(TfliteModel palm_model, TfliteModel landmark_model, std::size_t threads, bool adaptive)
      : pool(threads),
        palm(std::move(palm_model), pool),
        landmarks(std::move(landmark_model), pool),
        choice(palm.has_parallel() && landmarks.has_parallel(), adaptive) {
    detections.reserve(PALM_ANCHOR_COUNT);
  }

  // Members are built in declaration order, so the pool exists before the graphs that take a
  // reference to it.
  ThreadPool pool;  // declared before the graphs, which run on it
  XnnGraph palm;
  XnnGraph landmarks;
  ThreadChoice choice;
  // Set once per frame in process and read by _landmarks_for, so both models of a frame run in the
  // same mode.
  bool parallel = false;  // the mode of the frame in progress
  PalmDecoder decoder;
  std::vector<PalmDetection> detections;
  cv::Mat palm_scratch;
  cv::Mat crop_scratch;
};

HandTracker::HandTracker(int max_num_hands, double min_detection_confidence, double min_tracking_confidence)
    : HandTracker(get_resource_path(HAND_MODEL_RELATIVE_PATH), max_num_hands, min_detection_confidence,
                  min_tracking_confidence) {}

HandTracker::HandTracker(const std::filesystem::path& model_path, int max_num_hands, double min_detection_confidence,
                         double min_tracking_confidence, std::size_t threads, bool adaptive)
    : _model_asset_path(model_path),
      _max_num_hands(max_num_hands),
      _min_detection_confidence(min_detection_confidence),
      _min_tracking_confidence(min_tracking_confidence) {
  logger()->info("Initializing MediaPipe hand tracker");
  // Arguments are checked before the model path; the negated range test also rejects NaN.
  if (max_num_hands < 1) throw ValueError("max_num_hands must be at least 1");
  for (double c : {min_detection_confidence, min_tracking_confidence}) {
    if (!(c >= 0.0 && c <= 1.0)) throw ValueError("Hand tracker confidences must be between 0.0 and 1.0");
  }
  std::error_code ec;
  // The error_code overload makes a failing filesystem query count as a missing model instead of
  // throwing.
  if (!std::filesystem::exists(_model_asset_path, ec)) {
    throw FileNotFoundError("Hand landmark model is missing from the application package: " +
                            _model_asset_path.string());
  }
  _load(threads, adaptive);
  logger()->info("MediaPipe Tasks hand tracker initialized");
}

HandTracker::~HandTracker() = default;

void HandTracker::_load(std::size_t threads, bool adaptive) {
  // bytes come back in this order: index 0 is the palm detector and index 1 the landmark model.
  const std::string_view members[] = {HAND_DETECTOR_MEMBER, HAND_LANDMARKS_MEMBER};
  const auto bytes = read_bundle_members(_model_asset_path, members);
  const std::string bundle = _model_asset_path.string();
  TfliteModel palm = load_member(bytes[0], bundle + ": member " + HAND_DETECTOR_MEMBER);
  palm.require_input_shape(0, PALM_INPUT_SHAPE);
  palm.require_output_count(2);
  palm.require_output_shape(0, PALM_BOXES_SHAPE);
  palm.require_output_shape(1, PALM_SCORES_SHAPE);
  TfliteModel landmarks = load_member(bytes[1], bundle + ": member " + HAND_LANDMARKS_MEMBER);
  landmarks.require_input_shape(0, LANDMARK_INPUT_SHAPE);
  landmarks.require_output_count(4);
  landmarks.require_output_shape(LANDMARKS, LANDMARKS_SHAPE);
  landmarks.require_output_shape(PRESENCE, SCALAR_SHAPE);
  landmarks.require_output_shape(HANDEDNESS, SCALAR_SHAPE);
  landmarks.require_output_shape(WORLD_LANDMARKS, LANDMARKS_SHAPE);
  // Both models take RGB in [0, 1]; fold that into their first layers so the warps can
  // hand over the frame's BGR bytes as they are.
  constexpr int BGR_TO_RGB[] = {2, 1, 0};
  // Each graph's first layer absorbs the channel swap and the division by 255.
  palm.fold_input_transform(0, BGR_TO_RGB, 255.0f);
  landmarks.fold_input_transform(0, BGR_TO_RGB, 255.0f);
  _engine = std::make_unique<Engine>(std::move(palm), std::move(landmarks), threads, adaptive);
}

// Returns 0 after close.
std::size_t HandTracker::threads() const { return _engine ? _engine->pool.threads() : 0; }

HandTrackingResult HandTracker::process(const cv::Mat& frame) {
  if (!_engine) throw std::runtime_error("Hand tracker has been closed");
  // A grayscale, 4-channel, 16-bit or multi-dimensional Mat is refused before any warp.
  if (frame.empty() || frame.dims != 2 || frame.type() != CV_8UC3) {
    throw ValueError("Hand tracker frames must be non-empty 8-bit, 3-channel BGR images");
  }
  Engine& e = *_engine;
  // landmark_model_ms accumulates with += across crops, so both records must start from zero on
  // each frame.
  _timings = {};
  _observation = {};
  const auto start = Clock::now();
  const int width = frame.cols, height = frame.rows;

  // Palm detection on the whole frame, letterboxed into the square model input.
  const SquareRegion whole{width / 2.0, height / 2.0, static_cast<double>(std::max(width, height)), 0.0};
  warp_to_tensor(frame, whole, PALM_INPUT_SIZE, cv::BORDER_CONSTANT, e.palm_scratch, e.palm.input(0));
  // The mode is chosen before the palm run, and the palm time is fed back to guide later choices.
  e.parallel = e.choice.next_parallel();
  _timings.parallel = e.parallel;
  const auto palm_start = Clock::now();
  e.palm.run(e.parallel);
  const auto palm_end = Clock::now();
  _timings.palm_model_ms = ms_between(palm_start, palm_end);
  e.choice.record(_timings.palm_model_ms);

  e.decoder.decode(e.palm.output(0), e.palm.output(1), static_cast<float>(_min_detection_confidence), e.detections);
  _observation.palm_candidates = e.decoder.last_candidate_count();
  _observation.palms = e.detections.size();

  HandTrackingResult result;
  LandmarkSeq landmarks;
  const Letterbox letterbox = letterbox_for(width, height);
  // Up to max_num_hands regions are tried, but the loop stops at the first hand found, so the
  // result never holds more than one hand.
  const std::size_t limit = std::min(e.detections.size(), static_cast<std::size_t>(_max_num_hands));
  for (std::size_t i = 0; i < limit; ++i) {
    PalmDetection& d = e.detections[i];
    // Detections are converted in place; decode refills the vector on the next frame.
    remove_letterbox(d, letterbox);
    const HandRoi roi = hand_roi_from_palm(d, width, height);
    // A skipped region leaves _observation untouched, even when it is the first one.
    if (!finite_roi(roi)) continue;
    float presence = 0.0f, handedness = 0.0f;
    const bool found = _landmarks_for(frame, roi, landmarks, presence, handedness);
    if (i == 0 || found) {  // report the region that gave the hand, else the best one
      _observation.palm_score = d.score;
      _observation.roi = roi;
      _observation.presence = presence;
      _observation.handedness = handedness;
    }
    if (found) {
      _observation.hand_found = true;
      // out is filled only when found, so a failed crop cannot leak into the result; the break
      // comes straight after the move.
      result.landmarks = std::move(landmarks);
      break;
    }
  }
  // The models of this frame are done: free the second core until the next frame.
  if (e.parallel) e.pool.let_workers_sleep();
  const auto detect_end = Clock::now();

  // The preview is a copy made even when no hand was found, so drawing never touches the caller's
  // frame.
  cv::Mat& preview = _preview_buffer(frame);
  if (result.landmarks) _draw_task_landmarks(preview, *result.landmarks);
  result.preview_frame = preview;
  const auto end = Clock::now();

  _timings.drawing_ms = ms_between(detect_end, end);
  _timings.total_ms = ms_between(start, end);
  // The remainder covers the warps, decoding and ROI maths. For example, 20 ms total minus 8 palm,
  // 6 landmark and 1 drawing leaves 5.
  _timings.processing_ms = _timings.total_ms - _timings.palm_model_ms - _timings.landmark_model_ms - _timings.drawing_ms;
  return result;
}

bool HandTracker::_landmarks_for(const cv::Mat& frame, const HandRoi& roi, LandmarkSeq& out, float& presence,
                                 float& handedness) {
  Engine& e = *_engine;
  // The ROI is square in pixels, so roi.width * cols equals roi.height * rows and one side serves
  // both.
  const SquareRegion region{roi.x_center * frame.cols, roi.y_center * frame.rows, roi.width * frame.cols, roi.rotation};
  // The crop replicates the edge pixels, unlike the palm letterbox's zero border.
  warp_to_tensor(frame, region, LANDMARK_INPUT_SIZE, cv::BORDER_REPLICATE, e.crop_scratch, e.landmarks.input(0));
  const auto model_start = Clock::now();
  e.landmarks.run(e.parallel);
  _timings.landmark_model_ms += ms_between(model_start, Clock::now());

  // The negated comparison also treats a NaN presence as no hand; presence and handedness are
  // still reported to the caller when the crop fails.
  presence = e.landmarks.output(PRESENCE)[0];  // sigmoid already applied in the model
  handedness = e.landmarks.output(HANDEDNESS)[0];
  if (!(presence > HAND_PRESENCE_THRESHOLD)) return false;
  project_landmarks(e.landmarks.output(LANDMARKS), roi, out);
  return true;
}

cv::Mat& HandTracker::_preview_buffer(const cv::Mat& frame) {
  // The previous preview's memory is reused once the caller has let go of it (its
  // reference count is back to ours alone); otherwise a fresh buffer is taken, so a
  // preview the caller still holds is never overwritten.
  const bool reusable = _preview.u != nullptr && _preview.u->refcount == 1 && _preview.size == frame.size &&
                        _preview.type() == frame.type();
  if (!reusable) _preview = cv::Mat(frame.size(), frame.type());
  // When the size and type match, copyTo writes into the existing buffer without reallocating.
  frame.copyTo(_preview);
  return _preview;
}

void HandTracker::close() {
  logger()->info("Closing MediaPipe hand tracker");
  // Dropping the engine releases the graphs and the pool; process throws and threads returns 0
  // from now on.
  _engine.reset();
  _preview.release();
}

}  // namespace darrowin
