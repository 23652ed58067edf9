/*
 * Counts frames, gesture decisions and action outcomes as the pipeline reports them, then turns
 * the counters into one ordered summary object. record_frame and record_action_blocked sort each
 * event into its counter, and to_summary reads every counter once, derives the two rates and the
 * session duration, and adds the caller's status strings and settings. The camera and tracker
 * error counters are atomics read with load, so another thread may bump them while a summary is
 * built; the other counters are plain fields.
 */
#include "darrowin/reliability.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "darrowin/version.h"

namespace darrowin {

// Each frame lands in exactly one of hand_detected_frames or no_hand_frames, so the two always sum
// to frames_processed.
void ReliabilityMetrics::record_frame(bool hand_detected, double confidence) {
  ++frames_processed;
  if (hand_detected) {
    ++hand_detected_frames;
  } else {
    ++no_hand_frames;
  }
  // Low confidence is counted apart from detection and strictly below the limit: a frame with no
  // hand at 0.0 counts in both no_hand_frames and low_confidence_frames, while exactly 0.65 is not
  // low.
  if (confidence < LOW_CONFIDENCE_LIMIT) ++low_confidence_frames;
}

void ReliabilityMetrics::record_action_blocked(std::string_view reason) {
  // The match is exact and case-sensitive, so "Cooldown" counts nothing.
  if (reason == "cooldown") {
    ++actions_blocked_by_cooldown;
  } else if (reason == "safety") {
    ++actions_blocked_by_safety;
  }
}

double round_to(double value, int digits) {
  // printf rounds the exact binary value correctly; reading the text back gives the
  // nearest double, so 2.675 rounds to 2.67 like its decimal text does.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

double _rate(long long numerator, long long denominator) {
  // Zero or negative denominators, as before any frame, give 0.0 instead of dividing.
  if (denominator <= 0) return 0.0;
  // 3 of 7 frames gives 0.428571..., reported as 0.4286.
  return round_to(static_cast<double>(numerator) / static_cast<double>(denominator), 4);
}

ConfigMap ReliabilityMetrics::to_summary(const std::string& camera_status, const std::string& tracker_status,
                                         const std::string& calibration_status,
                                         const ConfigMap& reliability_settings, std::optional<double> now) const {
  // An explicit `now` gives a fixed duration, independent of the clock.
  const double current = now ? *now : monotonic_seconds();
  ConfigMap s = ConfigMap::object();
  s["app_version"] = APP_VERSION;
  // A `now` earlier than started_at gives 0.0, not a negative duration; 12.34567 seconds is
  // reported as 12.346.
  s["session_duration_seconds"] = round_to(std::max(0.0, current - started_at), 3);
  s["camera_status"] = camera_status;
  s["tracker_status"] = tracker_status;
  s["calibration_status"] = calibration_status;
  s["frames_processed"] = frames_processed;
  s["hand_detected_frames"] = hand_detected_frames;
  s["no_hand_frames"] = no_hand_frames;
  s["low_confidence_frames"] = low_confidence_frames;
  s["hand_detection_rate"] = _rate(hand_detected_frames, frames_processed);
  s["low_confidence_rate"] = _rate(low_confidence_frames, frames_processed);
  s["stable_gesture_transitions"] = stable_gesture_transitions;
  s["rejected_unstable_gestures"] = rejected_unstable_gestures;
  s["actions_executed"] = actions_executed;
  s["actions_blocked_by_safety"] = actions_blocked_by_safety;
  s["actions_blocked_by_cooldown"] = actions_blocked_by_cooldown;
  // Only the two recognised reasons exist as counters, so this total leaves out any other blocked
  // reason.
  s["actions_blocked_count"] = actions_blocked_by_safety + actions_blocked_by_cooldown;
  s["action_failures"] = action_failures;
  s["emergency_stop_count"] = emergency_stop_count;
  s["camera_error_count"] = camera_error_count.load();
  s["tracker_error_count"] = tracker_error_count.load();
  // A non-object value, such as the default null, is replaced so "settings" is always an object.
  s["settings"] = reliability_settings.is_object() ? reliability_settings : ConfigMap::object();
  return s;
}

}  // namespace darrowin
