/*
 * Turns raw per-frame gestures into a debounced stable gesture. update coerces its input and
 * treats no pose as a lost hand. A low-confidence frame resets everything, and an immediate
 * gesture becomes stable at once. Any other gesture must repeat until the run reaches
 * stability_frames, and _set_stable counts transitions and records start times.
 */
#include "darrowin/gesture_state.h"

#include <algorithm>
#include <cmath>

namespace darrowin {

std::optional<Gesture> _coerce_gesture(std::optional<Gesture> g) { return g; }

std::optional<Gesture> _coerce_gesture(std::string_view text) {
  return gesture_from_text(text).value_or(Gesture::UNKNOWN);
}

std::set<Gesture> immediate_gesture_set(std::initializer_list<std::optional<Gesture>> gestures,
                                        std::initializer_list<std::string_view> texts) {
  std::set<Gesture> out;
  for (const auto& g : gestures)
    if (g) out.insert(*g);
  // Text coercion falls back to UNKNOWN and never yields nullopt, so each text adds a member.
  for (std::string_view t : texts) out.insert(*_coerce_gesture(t));
  return out;
}

// Examples: stability_frames 2.9 becomes 2 and 0.4 becomes 1; an empty clock falls back to
// monotonic_clock.
GestureStateMachine::GestureStateMachine(Options options)
    : stability_frames(std::max(1, static_cast<int>(std::trunc(options.stability_frames)))),
      min_confidence(std::clamp(options.min_confidence, 0.0, 1.0)),
      immediate_gestures(std::move(options.immediate_gestures)),
      _clock(options.clock ? std::move(options.clock) : monotonic_clock()) {}

std::optional<Gesture> GestureStateMachine::update(std::string_view raw, double conf, std::optional<double> ts) {
  return update(_coerce_gesture(raw), conf, ts);
}

std::optional<Gesture> GestureStateMachine::update(std::optional<Gesture> raw, double conf,
                                                   std::optional<double> ts) {
  const double now = _now(ts);
  const std::optional<Gesture> g = _coerce_gesture(raw);
  previous_gesture = current_gesture;
  current_gesture = g;
  // NaN counts as 0.0, which lies below any positive min_confidence.
  confidence = std::isnan(conf) ? 0.0 : std::clamp(conf, 0.0, 1.0);

  // A visible hand in an unnamed pose counts as a lost hand.
  if (!g || *g == Gesture::NONE || *g == Gesture::UNKNOWN) {
    mark_hand_lost(now);
    return std::nullopt;
  }
  hand_present = true;
  hand_lost_timestamp.reset();

  // A weak frame breaks the run and drops the stable gesture, so the next run starts from one.
  if (confidence < min_confidence) {
    ++low_confidence_frames;
    ++rejected_unstable_gestures;
    candidate_gesture.reset();
    candidate_frame_count = 0;
    stable_gesture.reset();
    return std::nullopt;
  }

  // Immediate gestures leave the candidate run untouched.
  if (immediate_gestures.count(*g)) {
    _set_stable(*g, now);
    return g;
  }

  // With stability_frames 3, three PINCH frames count 1, 2 and 3, and the third returns PINCH; the
  // first two each add to rejected_unstable_gestures.
  if (candidate_gesture == g) {
    ++candidate_frame_count;
  } else {
    candidate_gesture = g;
    candidate_frame_count = 1;
  }
  if (candidate_frame_count >= stability_frames) {
    _set_stable(*g, now);
  } else {
    ++rejected_unstable_gestures;
    stable_gesture.reset();
  }
  return stable_gesture;
}

void GestureStateMachine::mark_hand_lost(std::optional<double> ts) {
  const double now = _now(ts);
  hand_present = false;
  hand_lost_timestamp = now;
  candidate_gesture.reset();
  candidate_frame_count = 0;
  stable_gesture.reset();
  // current_gesture becomes NONE rather than nullopt, while previous_gesture keeps the last
  // frame's value.
  current_gesture = Gesture::NONE;
}

void GestureStateMachine::reset() {
  current_gesture.reset();
  previous_gesture.reset();
  candidate_gesture.reset();
  stable_gesture.reset();
  gesture_start_time.reset();
  hand_lost_timestamp.reset();
  candidate_frame_count = 0;
  confidence = 0.0;
  hand_present = false;
}

void GestureStateMachine::_set_stable(Gesture g, double t) {
  // Repeats of the same stable gesture keep its start time and add no transition.
  if (stable_gesture != g) {
    ++stable_transitions;
    gesture_start_time = t;
  }
  stable_gesture = g;
}

}  // namespace darrowin
