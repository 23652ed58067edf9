/*
 * Carries one frame's landmarks to at most one mapped action. The constructor builds the
 * thresholds, a shared SafetyState, the stability machine and the counters from one config and one
 * clock. _handle_landmarks recognizes and debounces the pose and runs the open-palm hold, then
 * hands the chosen gesture to _execute_mapped_action. That method applies the safety gate and
 * either delegates to the controller or drives SafetyState itself, and outcomes are booked through
 * _record_action_metric.
 */
#include "darrowin/frame_pipeline.h"

#include "darrowin/actions.h"
#include "darrowin/logging_setup.h"

namespace darrowin {
namespace {

// Lookup keys built once: searching the map with them allocates nothing per frame.
const std::string kGestureMappings = "gesture_mappings";
const std::string kMirrorCamera = "mirror_camera";

GestureStateMachine::Options state_machine_options(const ConfigMap& config, Clock clock) {
  GestureStateMachine::Options o;
  // The cast through long long drops any fraction before Options stores the value as a double, so
  // a configured 4.7 becomes 4 frames.
  o.stability_frames = static_cast<double>(static_cast<long long>(real_or(config, "gesture_stability_frames", 4)));
  o.min_confidence = real_or(config, "min_gesture_confidence", 0.75);
  // These three become stable on their first confident frame and skip the run of stability frames.
  o.immediate_gestures = {Gesture::FIST, Gesture::OPEN_PALM, Gesture::INDEX_UP};
  o.clock = std::move(clock);
  return o;
}

}  // namespace

Landmark mirror_landmark_horizontally(const Landmark& point) {
  Landmark out = point;  // z, visibility and presence as the source has them
  out.x = 1.0 - point.x;
  return out;
}

const LandmarkSeq* display_landmarks(const LandmarkSeq* landmarks, bool mirrored, LandmarkSeq& scratch) {
  // An absent hand stays nullptr and an unmirrored one is returned as is, so neither case makes a
  // copy.
  if (!mirrored || !landmarks) return landmarks;
  scratch.clear();
  for (const Landmark& p : *landmarks) scratch.push_back(mirror_landmark_horizontally(p));
  return &scratch;
}

// Members initialize in declaration order, so config is moved in before _thresholds_from_config
// and the other initializers read it; safety, gesture_state and metrics all read the same clock.
FramePipeline::FramePipeline(ConfigMap config_map, Clock clock)
    : config(std::move(config_map)),
      thresholds(_thresholds_from_config()),
      safety(std::make_shared<SafetyState>(real_or(config, "emergency_hold_seconds", 2.0), clock)),
      gesture_state(state_machine_options(config, clock)),
      metrics(clock),
      _log(get_logger("app")) {}

GestureThresholds FramePipeline::_thresholds_from_config() const {
  GestureThresholds t;
  t.pinch_distance = real_or(config, "pinch_threshold", t.pinch_distance);
  t.finger_raise_margin = real_or(config, "finger_raise_margin", t.finger_raise_margin);
  t.thumb_raise_margin = real_or(config, "thumb_raise_margin", t.thumb_raise_margin);
  t.fist_curl_threshold = real_or(config, "fist_curl_threshold", t.fist_curl_threshold);
  t.palm_openness_threshold = real_or(config, "palm_openness_threshold", t.palm_openness_threshold);
  return t;
}

bool FramePipeline::mirror_camera() const {
  const auto it = config.find(kMirrorCamera);
  // A missing key and a non-boolean value both count as mirrored; only an explicit false turns
  // mirroring off.
  return it == config.end() || (it->is_boolean() ? it->get<bool>() : true);
}

void FramePipeline::_handle_landmarks(const LandmarkSeq* landmarks) {
  if (landmarks) {
    if (last_landmarks) {
      *last_landmarks = *landmarks;  // reuses the vector's capacity
    } else {
      last_landmarks.emplace(*landmarks);
    }
  } else {
    last_landmarks.reset();
  }

  // A missing hand is recognized as this empty sequence, so recognize_gesture yields NONE and the
  // confidence is 0.0 without a null check in the callees.
  static const LandmarkSeq kNoHand;
  const LandmarkSeq& hand = landmarks ? *landmarks : kNoHand;
  const Gesture gesture = recognize_gesture(hand, thresholds);
  const double confidence = gesture_confidence(gesture, hand, thresholds);
  metrics.record_frame(!hand.empty(), confidence);
  current_gesture = gesture;
  current_confidence = confidence;
  gesture_text = to_text(gesture);

  // _last_logged_gesture moves only when a line is written, so turning debug logging on later
  // still logs the gesture current at that moment.
  if (gesture != _last_logged_gesture && debug_logging_active()) {
    _log->debug("Detected gesture: {}", to_text(gesture));
    _last_logged_gesture = gesture;
  }

  // An empty hand clears the debounce run, sends NONE to the controller and resets its smoother;
  // no mapped action runs on this frame.
  if (hand.empty()) {
    gesture_state.mark_hand_lost();
    if (controller) {
      controller->perform(Gesture::NONE, kNoHand);
      controller->smoother().reset();
    }
    refresh_status_text();
    return;
  }

  // This is read before update so that a stable transition is counted only when the stable gesture
  // differs from the previous frame's; a PINCH held for ten frames counts once.
  const std::optional<Gesture> previous_stable = gesture_state.get_stable_gesture();
  const std::optional<Gesture> stable = gesture_state.update(gesture, confidence);
  // The machine's total is copied only when nonzero, so a zero never overwrites the metrics' own
  // count.
  if (gesture_state.rejected_unstable_gestures != 0)
    metrics.rejected_unstable_gestures = gesture_state.rejected_unstable_gestures;
  if (stable && stable != previous_stable) metrics.record_stable_transition();

  // The hold runs on the raw gesture, whatever its confidence or stability.
  if (safety->update_open_palm_hold(gesture == Gesture::OPEN_PALM)) {
    // A triggered hold runs the PALM_HOLD mapping and returns, so no stable-gesture action runs on
    // the same frame.
    _log->warn("Open palm hold triggered emergency stop");
    _execute_mapped_action(Gesture::PALM_HOLD, landmarks);
    refresh_status_text();
    return;
  }

  if (stable) {
    switch (*stable) {
      case Gesture::FIST:
        if (_execute_mapped_action(Gesture::FIST, landmarks)) _log->info("Fist gesture paused gesture control");
        break;
      case Gesture::OPEN_PALM:
        if (_execute_mapped_action(Gesture::OPEN_PALM, landmarks))
          _log->info("Open palm gesture resumed gesture control");
        break;
      case Gesture::INDEX_UP:
      case Gesture::PINCH:
      case Gesture::TWO_FINGERS_UP:
      case Gesture::TWO_FINGERS_DOWN:
      case Gesture::SWIPE_LEFT:
      case Gesture::SWIPE_RIGHT:
        _execute_mapped_action(*stable, landmarks);
        break;
      default:
        break;
    }
  }
  refresh_status_text();
}

bool FramePipeline::_execute_mapped_action(Gesture gesture, const LandmarkSeq* landmarks) {
  // The mapping table must be a JSON object and the entry must be a string; anything else counts
  // as unmapped and returns false without touching the counters.
  const auto mappings = config.find(kGestureMappings);
  if (mappings == config.end() || !mappings->is_object()) return false;
  const auto entry = mappings->find(to_text(gesture));
  if (entry == mappings->end() || !entry->is_string()) return false;
  const std::string& action = entry->get_ref<const std::string&>();

  // Actions listed in SAFETY_ACTIONS pass even while can_control is false, so the gate never
  // blocks them.
  const bool safety_action = contains(SAFETY_ACTIONS, action);
  if (!safety_action && !safety->can_control()) {
    metrics.record_action_blocked("safety");
    return false;
  }
  if (controller) {
    ActionContext context;
    context.landmarks = landmarks;
    const bool executed = controller->execute_action(action, context);
    _record_action_metric(action, executed);
    return executed;
  }
  // Without a controller only these three actions run, acting on SafetyState directly; any other
  // mapped action returns false and is not counted.
  if (action == "emergency_stop") {
    safety->emergency_stop();
  } else if (action == "pause_control") {
    safety->pause();
  } else if (action == "resume_control") {
    safety->resume();
  } else {
    return false;
  }
  _record_action_metric(action, true);
  return true;
}

void FramePipeline::_record_action_metric(std::string_view action, bool executed) {
  if (executed) {
    metrics.record_action_executed();
    if (action == "emergency_stop") metrics.record_emergency_stop();
    return;
  }
  // The safety gate is checked before the controller's log, so a refusal is booked as safety
  // whenever control is currently blocked.
  if (!safety->can_control()) {
    metrics.record_action_blocked("safety");
    return;
  }
  // Every refusal other than a safety refusal is booked as a cooldown block.
  if (controller) {
    // The controller's newest log entry separates a safety refusal from the rest; with no entry or
    // no controller the refusal counts as cooldown.
    if (const ActionLogEntry* newest = controller->newest_log_entry()) {
      metrics.record_action_blocked(newest->blocked_reason == "safety" ? "safety" : "cooldown");
      return;
    }
  }
  metrics.record_action_blocked("cooldown");
}

bool FramePipeline::enable_control(bool camera_running) {
  if (!camera_running) {
    _log->info("Gesture control enable blocked until camera is running");
    refresh_status_text();
    return false;
  }
  safety->enable();
  _log->info("Gesture control state changed to {}", to_text(safety->status));
  refresh_status_text();
  return true;
}

void FramePipeline::pause_control() {
  safety->pause();
  _log->info("Gesture control state changed to {}", to_text(safety->status));
  refresh_status_text();
}

void FramePipeline::emergency_stop() {
  safety->emergency_stop();
  // This window command bypasses _record_action_metric, so the emergency-stop counter is bumped
  // here.
  metrics.record_emergency_stop();
  _log->warn("Gesture control emergency stopped");
  refresh_status_text();
}

}  // namespace darrowin
