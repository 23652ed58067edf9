#pragma once
// The per-frame road from one frame's hand landmarks to at most one executed action:
// recognizer, stability, the open-palm hold, the safety gate, the mapped action, the counters.
// It needs no window; the application shows its two texts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "darrowin/clock.h"
#include "darrowin/config_map.h"
#include "darrowin/controller.h"
#include "darrowin/gesture_state.h"
#include "darrowin/gestures.h"
#include "darrowin/reliability.h"
#include "darrowin/safety.h"

namespace spdlog {
class logger;
}

namespace darrowin {

// A new landmark mirrored around the frame's vertical axis (x := 1 - x); optional fields copied.
Landmark mirror_landmark_horizontally(const Landmark& point);

// The landmarks in display orientation: `landmarks` itself when not mirrored or absent,
// otherwise `scratch` filled with the mirrored points (its capacity is reused frame to frame).
const LandmarkSeq* display_landmarks(const LandmarkSeq* landmarks, bool mirrored, LandmarkSeq& scratch);

class FramePipeline {
 public:
  // Builds the long-lived state from `config`: thresholds, the one safety state, the stability
  // machine (immediate: fist, open palm, index up) and the counters, all reading `clock`.
  explicit FramePipeline(ConfigMap config, Clock clock = monotonic_clock());

  // Runs one frame; `landmarks` is nullptr when the tracker found no hand. Errors (a sequence
  // of 1 to 20 points) propagate to the caller.
  void _handle_landmarks(const LandmarkSeq* landmarks);
  // Executes the action mapped to `gesture` if the safety gate lets it; true when it ran.
  bool _execute_mapped_action(Gesture gesture, const LandmarkSeq* landmarks);
  // Books an action's outcome in the counters.
  void _record_action_metric(std::string_view action, bool executed);
  // The recognition thresholds of the current configuration.
  GestureThresholds _thresholds_from_config() const;
  // `mirror_camera` of the configuration (true when the key is missing).
  bool mirror_camera() const;

  // Window commands. enable_control is refused (false) while the camera is not running.
  bool enable_control(bool camera_running);
  void pause_control();
  void emergency_stop();
  // Status text := the safety status's display value.
  void refresh_status_text() { status_text = to_text(safety->status); }

  ConfigMap config;
  GestureThresholds thresholds;
  std::shared_ptr<SafetyState> safety;
  GestureStateMachine gesture_state;
  ReliabilityMetrics metrics;
  std::unique_ptr<GestureController> controller;  // present while the camera runs
  std::optional<LandmarkSeq> last_landmarks;      // newest landmarks as passed in
  Gesture current_gesture = Gesture::NONE;
  double current_confidence = 0.0;  // the recognizer's confidence in current_gesture
  std::string gesture_text = "no_hand";
  std::string status_text = "Disabled";

 private:
  Gesture _last_logged_gesture = Gesture::NONE;
  std::shared_ptr<spdlog::logger> _log;
};

}  // namespace darrowin
