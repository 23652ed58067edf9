/*
 * Tests SafetyState, a four-state machine in which only ENABLED allows control, together with an
 * open-palm hold timer. Holding the palm for the hold time triggers an emergency stop. The
 * transition table applies every command to every starting state. The hold tests walk timed
 * sequences using either explicit times or an injected clock.
 */
#include "darrowin/safety.h"

#include <gtest/gtest.h>

#include <functional>

namespace darrowin {
namespace {

using S = SafetyStatus;


// Each command runs on a fresh state whose status is set directly. EMERGENCY_STOPPED is left only
// by reset_to_disabled, and pause or resume from DISABLED leave it DISABLED.
TEST(SafetyState, TransitionTable) {
  const S states[4] = {S::DISABLED, S::ENABLED, S::PAUSED, S::EMERGENCY_STOPPED};
  const std::vector<std::pair<const char*, std::function<void(SafetyState&)>>> ops = {
      {"enable", [](SafetyState& s) { s.enable(); }},
      {"pause", [](SafetyState& s) { s.pause(); }},
      {"resume", [](SafetyState& s) { s.resume(); }},
      {"emergency_stop", [](SafetyState& s) { s.emergency_stop(); }},
      {"reset_to_disabled", [](SafetyState& s) { s.reset_to_disabled(); }},
  };
  // Rows: operation; columns: state before (Disabled, Enabled, Paused, Emergency stopped).
  const S expected[5][4] = {
      {S::ENABLED, S::ENABLED, S::ENABLED, S::EMERGENCY_STOPPED},
      {S::DISABLED, S::PAUSED, S::PAUSED, S::EMERGENCY_STOPPED},
      {S::DISABLED, S::ENABLED, S::ENABLED, S::EMERGENCY_STOPPED},
      {S::EMERGENCY_STOPPED, S::EMERGENCY_STOPPED, S::EMERGENCY_STOPPED, S::EMERGENCY_STOPPED},
      {S::DISABLED, S::DISABLED, S::DISABLED, S::DISABLED},
  };
  for (std::size_t o = 0; o < ops.size(); ++o) {
    for (int i = 0; i < 4; ++i) {
      SafetyState s;
      s.status = states[i];
      ops[o].second(s);
      EXPECT_EQ(s.status, expected[o][i]) << ops[o].first << " from " << to_text(states[i]);
      // can_control must track status exactly, whichever command ran.
      EXPECT_EQ(s.can_control(), s.status == S::ENABLED);
    }
  }
}

TEST(SafetyState, StatusTexts) {
  EXPECT_EQ(to_text(S::DISABLED), "Disabled");
  EXPECT_EQ(to_text(S::ENABLED), "Enabled");
  EXPECT_EQ(to_text(S::PAUSED), "Paused");
  EXPECT_EQ(to_text(S::EMERGENCY_STOPPED), "Emergency stopped");
}

TEST(SafetyState, OpenPalmHoldTimeline) {
  SafetyState s;  // Disabled: the hold works in every state
  EXPECT_EQ(s.palm_started_at(), std::nullopt);
  // With the default hold, 12.0 triggers after exactly 2 s while 11.9 does not. Triggering repeats
  // while the palm stays up, and a frame without the palm ends the run, so 13.0 starts a new one
  // that triggers at 15.0.
  const struct { bool palm; double t; bool triggers; } steps[] = {
      {true, 10.0, false}, {true, 11.9, false}, {true, 12.0, true},  {true, 12.5, true},
      {false, 12.6, false}, {true, 13.0, false}, {true, 15.0, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(s.update_open_palm_hold(step.palm, step.t), step.triggers) << step.t;
  }
  EXPECT_EQ(s.status, S::EMERGENCY_STOPPED);
  s.enable();
  // enable cannot leave an emergency stop that a hold has triggered.
  EXPECT_FALSE(s.can_control());
}

TEST(SafetyState, ResetEndsTheHoldRun) {
  SafetyState s;
  s.update_open_palm_hold(true, 0.0);
  EXPECT_TRUE(s.update_open_palm_hold(true, 2.0));
  s.reset_to_disabled();
  EXPECT_EQ(s.palm_started_at(), std::nullopt);
  // Reset cleared the run's start, so 100.0 is the first sample of a new run, not a 100 s hold.
  EXPECT_FALSE(s.update_open_palm_hold(true, 100.0));  // only starts a new run
  s.enable();
  EXPECT_EQ(s.status, S::ENABLED);
}

TEST(SafetyState, FirstCallNeverTriggersEvenWithTinyHold) {
  SafetyState s(0.001);
  // The first palm sample only records the start, so even a 0.001 s hold cannot trigger until a
  // later call.
  EXPECT_FALSE(s.update_open_palm_hold(true, 0.0));
  EXPECT_TRUE(s.update_open_palm_hold(true, 0.5));
}

TEST(SafetyState, CommandsLeaveTheHoldRunAlone) {
  double now = 1.0;
  // update_open_palm_hold without a time reads the injected clock, so `now` drives the timeline.
  SafetyState s(2.0, [&] { return now; });
  s.update_open_palm_hold(true);
  s.enable();
  s.pause();
  s.resume();
  EXPECT_EQ(s.palm_started_at(), 1.0);
  now = 3.0;
  // The run began at 1.0 and commands did not restart it, so at 3.0 the 2.0 s hold is met.
  EXPECT_TRUE(s.update_open_palm_hold(true));
}

}  // namespace
}  // namespace darrowin
