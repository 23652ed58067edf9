#pragma once
// Calibration: fits the five recognition thresholds to one user's hand from one landmark
// sample per pose (open palm, fist, pinch, index up, two fingers). Consistency and
// plausibility tests reject unusable samples with a CalibrationError; the thresholds come
// from fixed factors, clamped to fixed ranges and rounded to 5 decimal places.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "darrowin/config_map.h"
#include "darrowin/errors.h"
#include "darrowin/gestures.h"

namespace darrowin {

// The five poses in capture order. These are pose names, not Gesture texts.
inline constexpr std::array<std::string_view, 5> CALIBRATION_GESTURES = {"open_palm", "fist", "pinch", "index_up",
                                                                         "two_fingers"};

// Samples are unusable; the message says why.
class CalibrationError : public ValueError {
 public:
  explicit CalibrationError(const std::string& message) : ValueError(message) {}
};

// Pose name -> samples of that pose. Entries for other names are ignored.
using CalibrationSamples = std::map<std::string, std::vector<LandmarkSeq>, std::less<>>;

// The six measurements of one sample.
struct MeasurementSummary {
  double pinch_distance = 0.0;    // thumb tip to index tip
  double finger_raise = 0.0;      // mean of the four raise amounts (PIP.y - tip.y)
  double max_finger_raise = 0.0;  // largest of them
  double thumb_raise = 0.0;       // |p4.x - p0.x| - |p3.x - p0.x|
  double fist_curl = 0.0;         // mean of the four curl amounts (tip.y - PIP.y)
  double palm_openness = 0.0;     // mean distance from the wrist to the five fingertips
};

// The calibrated thresholds; `enabled` is always true.
struct CalibrationResult {
  bool enabled = true;
  double pinch_threshold = 0.0;
  double finger_raise_margin = 0.0;
  double thumb_raise_margin = 0.0;
  double fist_curl_threshold = 0.0;
  double palm_openness_threshold = 0.0;

  // The configuration's `calibration` section: the six keys in this order.
  ConfigMap to_json() const;
};

// The measurements of one sample; CalibrationError for fewer than 21 points.
MeasurementSummary measurement_summary(const LandmarkSeq& landmarks);

// Derives the thresholds from the samples; CalibrationError when they are unusable.
CalibrationResult calculate_calibration(const CalibrationSamples& samples);

// Collects one sample per pose, in CALIBRATION_GESTURES order.
class CalibrationSession {
 public:
  CalibrationSession();

  // The pose to capture next; "two_fingers" once complete.
  std::string_view current_gesture() const;
  // True once all five poses are captured.
  bool is_complete() const;
  // Stores a copy of `landmarks` for the current pose; returns the next pose, or nullopt when
  // this capture completed the set. CalibrationError when complete or for fewer than 21
  // points; a failed capture changes nothing.
  std::optional<std::string_view> capture(const LandmarkSeq& landmarks);
  // calculate_calibration of the samples; the session itself never changes.
  CalibrationResult calculate() const;

  CalibrationSamples samples;

 private:
  std::size_t _index = 0;
};

}  // namespace darrowin
