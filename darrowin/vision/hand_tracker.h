#pragma once
// The hand tracker: finds one hand per BGR frame with MediaPipe's published palm
// detection and hand landmark models (the hand_landmarker.task bundle), run natively
// on XNNPACK, and returns its 21 landmarks with a preview copy of the frame.
// Every frame is detected on its own (IMAGE mode): no tracking between frames.
#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "darrowin/gestures.h"
#include "darrowin/vision/hand_roi.h"

namespace darrowin {

// The model bundle is not where it should be.
class FileNotFoundError : public std::runtime_error {
 public:
  explicit FileNotFoundError(const std::string& message) : std::runtime_error(message) {}
};

struct HandTrackingResult {
  std::optional<LandmarkSeq> landmarks;  // the first hand found, or none
  cv::Mat preview_frame;                 // a copy of the frame, with the hand drawn when found
};

// Where the time of the last process() call went, in milliseconds.
struct TrackerTimings {
  double palm_model_ms = 0.0;
  double landmark_model_ms = 0.0;
  double processing_ms = 0.0;  // input warps, decoding, NMS, region, projection
  double drawing_ms = 0.0;     // preview copy and drawing
  double total_ms = 0.0;
  bool parallel = false;       // the models ran on the thread pool
};

// What the last process() call saw, for tests and tools.
struct TrackerObservation {
  std::size_t palm_candidates = 0;  // palm scores at or above the detection confidence
  std::size_t palms = 0;            // after non-maximum suppression
  float palm_score = 0.0f;          // of the region that gave the landmarks (or the best one)
  float presence = 0.0f;            // hand presence of that region (0 when none ran)
  float handedness = 0.0f;          // > 0.5: the subject's right hand in an unmirrored frame
  HandRoi roi;
  bool hand_found = false;
};

// The bundle's place inside the package: the resource root joined with this.
inline constexpr const char* HAND_MODEL_RELATIVE_PATH = "darrowin/assets/hand_landmarker.task";
inline constexpr const char* HAND_DETECTOR_MEMBER = "hand_detector.tflite";
inline constexpr const char* HAND_LANDMARKS_MEMBER = "hand_landmarks_detector.tflite";
inline constexpr float HAND_PRESENCE_THRESHOLD = 0.5f;
// Inference threads, the calling thread included. With 2 the tracker uses the second
// core only while that measurably pays (see thread_choice.h and bench/bench_tracker.cpp).
inline constexpr std::size_t DEFAULT_TRACKER_THREADS = 2;

class HandTracker {
 public:
  // Loads the bundle from the package's assets folder. Fails with FileNotFoundError
  // when it is missing and with ModelError when it cannot be used.
  explicit HandTracker(int max_num_hands = 1, double min_detection_confidence = 0.65,
                       double min_tracking_confidence = 0.65);
  // The same with an explicit bundle path and inference thread count; `adaptive` false
  // keeps a pool of more than one thread in use on every frame.
  HandTracker(const std::filesystem::path& model_path, int max_num_hands = 1, double min_detection_confidence = 0.65,
              double min_tracking_confidence = 0.65, std::size_t threads = DEFAULT_TRACKER_THREADS,
              bool adaptive = true);
  ~HandTracker();
  HandTracker(const HandTracker&) = delete;
  HandTracker& operator=(const HandTracker&) = delete;

  // Finds the first hand in the BGR `frame` (8-bit, 3 channels; never modified).
  // Throws ValueError for another kind of image and std::runtime_error after close().
  HandTrackingResult process(const cv::Mat& frame);

  // Releases the models; later process() calls fail.
  void close();

  const TrackerTimings& last_timings() const { return _timings; }
  const TrackerObservation& last_observation() const { return _observation; }
  const std::filesystem::path& model_path() const { return _model_asset_path; }
  int max_num_hands() const { return _max_num_hands; }
  double min_detection_confidence() const { return _min_detection_confidence; }
  double min_tracking_confidence() const { return _min_tracking_confidence; }
  // Threads of the inference pool, the calling thread included (0 after close()).
  std::size_t threads() const;

 private:
  struct Engine;

  void _load(std::size_t threads, bool adaptive);
  // Runs the landmark model on `roi`; true (and `out` filled) when the hand-presence
  // gate passes.
  bool _landmarks_for(const cv::Mat& frame, const HandRoi& roi, LandmarkSeq& out, float& presence, float& handedness);
  cv::Mat& _preview_buffer(const cv::Mat& frame);

  std::filesystem::path _model_asset_path;
  int _max_num_hands;
  double _min_detection_confidence;
  double _min_tracking_confidence;  // kept for the interface; tracking is not used in IMAGE mode
  std::unique_ptr<Engine> _engine;
  cv::Mat _preview;
  TrackerTimings _timings;
  TrackerObservation _observation;
};

}  // namespace darrowin
