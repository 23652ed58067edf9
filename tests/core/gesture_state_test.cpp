/*
 * Tests GestureStateMachine, which debounces per-frame gestures. A gesture becomes stable after
 * stability_frames consecutive frames at or above min_confidence, or on its first passing frame if
 * it is in immediate_gestures. Low confidence, UNKNOWN, or a new gesture end the run, and UNKNOWN
 * also marks the hand as lost. The counters rejected_unstable_gestures, stable_transitions and
 * low_confidence_frames persist across reset. The tests also cover normalization of settings,
 * coercion of text gestures, the use of the clock when no timestamp is given, and what reset
 * clears.
 */
#include "darrowin/gesture_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace darrowin {
namespace {

using G = Gesture;
using Frames = std::vector<std::pair<std::optional<Gesture>, double>>;
using Results = std::vector<std::optional<Gesture>>;

// Uses the same settings that the pipeline reads from DEFAULT_CONFIG.
GestureStateMachine app_machine() {
  return GestureStateMachine({.stability_frames = 4, .min_confidence = 0.75,
                              .immediate_gestures = {G::FIST, G::OPEN_PALM, G::INDEX_UP}});
}

// Timestamps accumulate by += 0.1, so the third is 0.30000000000000004, not 0.3.
Results feed(GestureStateMachine& m, const Frames& frames) {
  Results out;
  double t = 0.0;
  for (const auto& [g, c] : frames) out.push_back(m.update(g, c, t += 0.1));
  return out;
}

struct SequenceCase {
  const char* name;
  bool app_settings;
  Frames frames;
  Results expected;
  int rejected;
  int transitions;
};

class Sequences : public testing::TestWithParam<SequenceCase> {};

// Each case checks per-frame outputs plus the final rejection and transition counts.
TEST_P(Sequences, DebounceAsExpected) {
  const auto& c = GetParam();
  GestureStateMachine m = c.app_settings ? app_machine() : GestureStateMachine();
  EXPECT_EQ(feed(m, c.frames), c.expected);
  EXPECT_EQ(m.rejected_unstable_gestures, c.rejected);
  EXPECT_EQ(m.stable_transitions, c.transitions);
}

std::pair<std::optional<Gesture>, double> P(std::optional<Gesture> g, double c) { return {g, c}; }
// The default machine needs three frames at confidence ≥ 0.65. Each non-stable, non-UNKNOWN frame
// counts as rejected, and staying stable adds no transition. A fist inside a pinch run does not
// reset the run, so the next pinch stabilizes. UNKNOWN is not counted as rejected. NaN confidence
// fails the minimum.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sequences,
    testing::Values(
        SequenceCase{"run_of_three", false, {P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::PINCH, 0.9)},
                     {std::nullopt, std::nullopt, G::PINCH, G::PINCH}, 2, 1},
        SequenceCase{"low_confidence_breaks_the_run", false,
                     {P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::PINCH, 0.5), P(G::PINCH, 0.9)},
                     {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 4, 0},
        SequenceCase{"confidence_equal_to_minimum_passes", false, {P(G::PINCH, 0.65), P(G::PINCH, 0.65), P(G::PINCH, 0.65)},
                     {std::nullopt, std::nullopt, G::PINCH}, 2, 1},
        SequenceCase{"immediate_inside_a_run", false, {P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::FIST, 0.9), P(G::PINCH, 0.9)},
                     {std::nullopt, std::nullopt, G::FIST, G::PINCH}, 2, 2},
        SequenceCase{"unknown_loses_the_hand", false, {P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::UNKNOWN, 0.35), P(G::PINCH, 0.9)},
                     {std::nullopt, std::nullopt, G::PINCH, std::nullopt, std::nullopt}, 3, 1},
        SequenceCase{"new_gesture_drops_stability", false, {P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::TWO_FINGERS, 0.9)},
                     {std::nullopt, std::nullopt, G::PINCH, std::nullopt}, 3, 1},
        SequenceCase{"app_index_up_is_immediate", true, {P(G::INDEX_UP, 0.8)}, {G::INDEX_UP}, 0, 1},
        SequenceCase{"app_two_fingers_needs_four", true,
                     {P(G::TWO_FINGERS, 0.8), P(G::TWO_FINGERS, 0.8), P(G::TWO_FINGERS, 0.8), P(G::TWO_FINGERS, 0.8)},
                     {std::nullopt, std::nullopt, std::nullopt, G::TWO_FINGERS}, 3, 1},
        SequenceCase{"app_weak_pinch_never_stable", true, {P(G::PINCH, 0.7), P(G::PINCH, 0.7), P(G::PINCH, 0.7), P(G::PINCH, 0.7), P(G::PINCH, 0.7)},
                     {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 5, 0},
        SequenceCase{"app_weak_fist_rejected", true, {P(G::FIST, 0.6)}, {std::nullopt}, 1, 0},
        SequenceCase{"nan_confidence_is_low", false, {P(G::FIST, std::nan(""))}, {std::nullopt}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GestureStateMachine, SettingsAreNormalized) {
  struct Case { double frames; int want_frames; double conf; double want_conf; };
  // Frames are truncated (2.7 becomes 2) and raised to at least 1. Confidence is clamped to [0,
  // 1].
  for (const Case c : {Case{0, 1, 1.5, 1.0}, Case{-5, 1, -0.2, 0.0}, Case{2.7, 2, 0.5, 0.5}}) {
    const GestureStateMachine m({.stability_frames = c.frames, .min_confidence = c.conf});
    EXPECT_EQ(m.stability_frames, c.want_frames);
    EXPECT_EQ(m.min_confidence, c.want_conf);
  }
  std::set<Gesture> mine = {G::PINCH};
  GestureStateMachine m({.immediate_gestures = mine});
  mine.insert(G::FIST);
  // The machine keeps its own copy of the set, so later changes by the caller have no effect.
  EXPECT_EQ(m.immediate_gestures, std::set<Gesture>{G::PINCH});
}

TEST(GestureStateMachine, FullConfidenceMinimumNeverStabilizes) {
  GestureStateMachine m({.stability_frames = 1, .min_confidence = 1.0});
  // Confidence 0.95 is below the minimum of 1.0, so even one frame of an immediate-looking gesture
  // never stabilizes.
  EXPECT_EQ(m.update(G::FIST, 0.95, 0.0), std::nullopt);
  EXPECT_EQ(m.update(G::PINCH, 0.95, 0.1), std::nullopt);
}

TEST(GestureStateMachine, ConfidenceIsClampedWhenStored) {
  GestureStateMachine m;
  m.update(G::PINCH, 1.7, 0.0);
  EXPECT_EQ(m.confidence, 1.0);
  m.update(G::PINCH, std::nan(""), 0.1);
  // NaN is stored as 0.0 and counted as a low-confidence frame.
  EXPECT_EQ(m.confidence, 0.0);
  EXPECT_EQ(m.low_confidence_frames, 1);
}

TEST(GestureStateMachine, HandLossClearsRunButKeepsHistory) {
  GestureStateMachine m;
  feed(m, {P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::PINCH, 0.9)});
  EXPECT_EQ(m.gesture_start_time, 0.30000000000000004);
  // A hand loss empties the run but keeps the last gesture as previous, and records when the hand
  // was lost.
  EXPECT_EQ(m.update(G::UNKNOWN, 0.35, 5.0), std::nullopt);
  EXPECT_EQ(m.current_gesture, G::NONE);
  EXPECT_EQ(m.previous_gesture, G::PINCH);
  EXPECT_FALSE(m.hand_present);
  EXPECT_EQ(m.hand_lost_timestamp, 5.0);
  EXPECT_EQ(m.candidate_frame_count, 0);
  EXPECT_EQ(m.update(G::PINCH, 0.9, 5.1), std::nullopt);
  // The next pinch starts a new run at 1 and clears the lost timestamp.
  EXPECT_EQ(m.candidate_frame_count, 1);
  EXPECT_TRUE(m.hand_present);
  EXPECT_EQ(m.hand_lost_timestamp, std::nullopt);
  EXPECT_EQ(m.stable_transitions, 1);  // a hand loss is not a transition
}

TEST(GestureStateMachine, TextsAreCoercedByValue) {
  GestureStateMachine m;
  EXPECT_EQ(m.update("fist", 0.9, 0.0), G::FIST);
  EXPECT_TRUE(m.is_stable("fist"));
  EXPECT_TRUE(m.is_stable(G::FIST));
  for (const char* text : {"FIST", "two_fingers"}) {
    // Texts are matched by exact value, and those that match no gesture value are treated as a
    // lost hand.
    EXPECT_EQ(m.update(text, 0.9, 1.0), std::nullopt) << text;
    EXPECT_EQ(m.current_gesture, G::NONE);
    EXPECT_FALSE(m.hand_present);
  }
  // After the loss nothing is stable, so nullopt counts as stable and "unknown" does not.
  EXPECT_TRUE(m.is_stable(std::nullopt));
  EXPECT_FALSE(m.is_stable("unknown"));
  // nullopt entries are skipped, and texts become Gesture values by the same coercion, as the
  // expected set shows.
  EXPECT_EQ(immediate_gesture_set({G::OPEN_PALM, std::nullopt}, {"fist", "two_fingers"}),
            (std::set<Gesture>{G::FIST, G::OPEN_PALM, G::UNKNOWN}));
}

TEST(GestureStateMachine, UsesItsClockWithoutTimestamps) {
  double now = 42.0;
  GestureStateMachine m({.clock = [&] { return now; }});
  m.update(G::FIST, 0.9);
  // Without a timestamp, update and mark_hand_lost read the injected clock.
  EXPECT_EQ(m.gesture_start_time, 42.0);
  now = 43.5;
  m.mark_hand_lost();
  EXPECT_EQ(m.hand_lost_timestamp, 43.5);
}

TEST(GestureStateMachine, ResetKeepsCountersAndSettings) {
  GestureStateMachine m({.stability_frames = 2});
  // With two frames needed, pinch becomes stable on frame 2. The 0.3 frame is low, and the last
  // pinch starts a new run.
  feed(m, {P(G::PINCH, 0.9), P(G::PINCH, 0.9), P(G::PINCH, 0.3), P(G::PINCH, 0.9)});
  const int lows = m.low_confidence_frames, transitions = m.stable_transitions, rejected = m.rejected_unstable_gestures;
  m.reset();
  EXPECT_EQ(m.current_gesture, std::nullopt);
  EXPECT_EQ(m.previous_gesture, std::nullopt);
  EXPECT_EQ(m.candidate_gesture, std::nullopt);
  EXPECT_EQ(m.stable_gesture, std::nullopt);
  EXPECT_EQ(m.gesture_start_time, std::nullopt);
  EXPECT_EQ(m.candidate_frame_count, 0);
  EXPECT_EQ(m.confidence, 0.0);
  EXPECT_FALSE(m.hand_present);
  EXPECT_EQ(m.stability_frames, 2);
  EXPECT_EQ(m.low_confidence_frames, lows);
  EXPECT_EQ(m.stable_transitions, transitions);
  EXPECT_EQ(m.rejected_unstable_gestures, rejected);
}

}  // namespace
}  // namespace darrowin
