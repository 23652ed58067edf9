#pragma once
// Counters of how well the gesture pipeline performed during one run, and their summary.
#include <atomic>
#include <optional>
#include <string>

#include "darrowin/clock.h"
#include "darrowin/config_map.h"

namespace darrowin {

// Frames below this confidence count as low-confidence, whatever the configured minimum.
inline constexpr double LOW_CONFIDENCE_LIMIT = 0.65;

class ReliabilityMetrics {
 public:
  // All counters 0; started_at is the clock's reading now.
  explicit ReliabilityMetrics(const Clock& clock = monotonic_clock()) : started_at(clock()) {}
  explicit ReliabilityMetrics(double started_at) : started_at(started_at) {}

  void record_frame(bool hand_detected, double confidence);
  void record_stable_transition() { ++stable_gesture_transitions; }
  void record_rejected_unstable() { ++rejected_unstable_gestures; }
  void record_action_executed() { ++actions_executed; }
  // "cooldown" and "safety" are counted; any other reason changes nothing.
  void record_action_blocked(std::string_view reason);
  void record_action_failure() { ++action_failures; }
  void record_emergency_stop() { ++emergency_stop_count; }
  // Safe to call from any thread.
  void record_camera_error() { ++camera_error_count; }
  // Safe to call from any thread.
  void record_tracker_error() { ++tracker_error_count; }

  // The reliability summary: an ordered object of the counters, two rates, the session
  // duration up to `now` (default: the monotonic clock) and a copy of `reliability_settings`.
  ConfigMap to_summary(const std::string& camera_status, const std::string& tracker_status,
                       const std::string& calibration_status, const ConfigMap& reliability_settings = nullptr,
                       std::optional<double> now = std::nullopt) const;

  const double started_at;
  long long frames_processed = 0;
  long long hand_detected_frames = 0;
  long long no_hand_frames = 0;
  long long low_confidence_frames = 0;
  long long stable_gesture_transitions = 0;
  long long rejected_unstable_gestures = 0;
  long long actions_executed = 0;
  long long actions_blocked_by_safety = 0;
  long long actions_blocked_by_cooldown = 0;
  long long action_failures = 0;
  long long emergency_stop_count = 0;
  // Written by the camera start-up thread too.
  std::atomic<long long> camera_error_count{0};
  std::atomic<long long> tracker_error_count{0};
};

// `value` rounded to `digits` decimal places, as the decimal text would round it.
double round_to(double value, int digits);

// numerator / denominator rounded to 4 places; 0.0 when the denominator is not positive.
double _rate(long long numerator, long long denominator);

}  // namespace darrowin
