#pragma once
// Debounces per-frame gestures into a stable gesture: a gesture is stable once seen with
// enough confidence on `stability_frames` consecutive frames, or at once when immediate.
#include <optional>
#include <set>
#include <string_view>

#include "darrowin/clock.h"
#include "darrowin/gestures.h"

namespace darrowin {

// `g` itself, or nullopt for nullopt.
std::optional<Gesture> _coerce_gesture(std::optional<Gesture> g);
// The member whose text value is `text`; UNKNOWN for any other text (member names included).
std::optional<Gesture> _coerce_gesture(std::string_view text);

// Each value coerced; absent results dropped. Texts that name no gesture give UNKNOWN.
std::set<Gesture> immediate_gesture_set(std::initializer_list<std::optional<Gesture>> gestures,
                                        std::initializer_list<std::string_view> texts = {});

class GestureStateMachine {
 public:
  struct Options {
    double stability_frames = 3;  // fraction dropped, raised to at least 1
    double min_confidence = 0.65;  // clamped to [0, 1]
    std::set<Gesture> immediate_gestures = {Gesture::FIST, Gesture::PALM_HOLD};
    Clock clock = monotonic_clock();  // read when a call passes no time stamp
  };

  GestureStateMachine() : GestureStateMachine(Options{}) {}
  explicit GestureStateMachine(Options options);

  // Feeds one frame's raw gesture; returns the stable gesture after it, or nullopt.
  std::optional<Gesture> update(std::optional<Gesture> raw, double confidence,
                                std::optional<double> timestamp = std::nullopt);
  // The same for a gesture given as its text value.
  std::optional<Gesture> update(std::string_view raw, double confidence,
                                std::optional<double> timestamp = std::nullopt);
  // Records a frame without a hand: clears the run and the stable gesture.
  void mark_hand_lost(std::optional<double> timestamp = std::nullopt);
  // Clears the state; settings and counters stay.
  void reset();

  // The debounced result.
  std::optional<Gesture> get_stable_gesture() const { return stable_gesture; }
  // True when the stable gesture equals `g` (nullopt: true when none is stable).
  bool is_stable(std::optional<Gesture> g) const { return stable_gesture == _coerce_gesture(g); }
  bool is_stable(std::string_view text) const { return stable_gesture == _coerce_gesture(text); }

  // Settings.
  int stability_frames;
  double min_confidence;
  std::set<Gesture> immediate_gestures;

  // State, readable by callers.
  std::optional<Gesture> current_gesture;
  std::optional<Gesture> previous_gesture;
  std::optional<Gesture> candidate_gesture;
  int candidate_frame_count = 0;
  std::optional<Gesture> stable_gesture;
  std::optional<double> gesture_start_time;
  double confidence = 0.0;
  bool hand_present = false;
  std::optional<double> hand_lost_timestamp;
  int low_confidence_frames = 0;
  int stable_transitions = 0;
  int rejected_unstable_gestures = 0;

 private:
  void _set_stable(Gesture g, double t);
  double _now(std::optional<double> timestamp) const { return timestamp ? *timestamp : _clock(); }

  Clock _clock;
};

}  // namespace darrowin
