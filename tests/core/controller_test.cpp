/*
 * Tests GestureController against a RecordingInjector, a SafetyState shared with the fixture, and
 * a clock that returns the fixture's `now`. Tests steer results by changing `now` or `safety`
 * between calls and then reading the injector's events or the newest log entry. The cases cover
 * safety gating, per-action cooldowns, the mapping from hand position to screen pixels, the input
 * each action sends, dry-run logging, injector failures, missing configuration keys, the perform
 * and scroll paths, and the bounded action log.
 */
#include "darrowin/controller.h"

#include <gtest/gtest.h>

#include "darrowin/config_defaults.h"
#include "darrowin/errors.h"
#include "darrowin/input/recording_injector.h"
#include "hand_fixture.h"

namespace darrowin {
namespace {

using Kind = InjectorEvent::Kind;

class ControllerTest : public testing::Test {
 protected:
  // Each call builds a new controller on the same injector, clock and safety object, so state set
  // on `safety` before the call carries into it.
  std::unique_ptr<GestureController> make(ConfigMap config = DEFAULT_CONFIG, bool dry_run = false,
                                          CursorSmoother smoother = CursorSmoother(1.0)) {
    GestureController::Options o;
    o.input_injector = injector;
    // Captures `this`, so the controller reads `now` at every call, including changes a test makes
    // after construction.
    o.clock = [this] { return now; };
    o.safety = safety;
    o.dry_run = dry_run;
    return std::make_unique<GestureController>(std::move(config), std::move(smoother), std::move(o));
  }

  // Returns "<no entry>" when nothing was logged, so a comparison fails with a readable value
  // instead of dereferencing null.
  static std::optional<std::string_view> reason(const GestureController& c) {
    const ActionLogEntry* e = c.newest_log_entry();
    return e ? e->blocked_reason : std::optional<std::string_view>("<no entry>");
  }

  static ActionContext at(double x, double y) {
    ActionContext ctx;
    ctx.has_landmark = true;
    ctx.landmark = Landmark{x, y, 0.0, {}, {}};
    return ctx;
  }

  double now = 100.0;
  // An 800x600 screen: with inversion on, x 0.25 maps to (1 - 0.25) * 800 = 600, and y 0.5 maps to
  // 300.
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>(ScreenSize{800, 600});
  std::shared_ptr<SafetyState> safety = std::make_shared<SafetyState>();
};

// Options here has no clock or safety object, yet construction still switches the injector's
// fail-safe on and starts DISABLED. In that state only the safety actions pass.
TEST_F(ControllerTest, ConstructionSwitchesFailSafeOnAndDefaultsToDisabled) {
  GestureController::Options o;
  o.input_injector = injector;
  GestureController c(DEFAULT_CONFIG, CursorSmoother(), o);
  EXPECT_TRUE(injector->fail_safe);
  EXPECT_EQ(c.safety().status, SafetyStatus::DISABLED);
  EXPECT_FALSE(c.execute_action("left_click"));
  EXPECT_EQ(reason(c), "safety");
  EXPECT_TRUE(c.execute_action("pause_control"));
  EXPECT_TRUE(c.execute_action("emergency_stop"));
}

TEST_F(ControllerTest, EmergencyStopWorksFromEveryState) {
  // A fresh controller per status. Emergency stop must succeed from each status and always end in
  // EMERGENCY_STOPPED.
  for (SafetyStatus s : {SafetyStatus::DISABLED, SafetyStatus::ENABLED, SafetyStatus::PAUSED, SafetyStatus::EMERGENCY_STOPPED}) {
    safety->status = s;
    auto c = make();
    EXPECT_TRUE(c->execute_action("emergency_stop")) << to_text(s);
    EXPECT_EQ(safety->status, SafetyStatus::EMERGENCY_STOPPED);
  }
  auto c = make();
  // Once stopped, pause, resume and cursor moves are all refused for reason "safety".
  for (const char* action : {"pause_control", "resume_control", "move_cursor"}) {
    EXPECT_FALSE(c->execute_action(action, at(0.5, 0.5))) << action;
    EXPECT_EQ(reason(*c), "safety");
  }
}

TEST_F(ControllerTest, PauseAndResumeRules) {
  auto c = make();
  c->smoother().update(10, 10);
  // Pausing from DISABLED leaves the status DISABLED and clears the smoother's stored position.
  EXPECT_TRUE(c->execute_action("pause_control"));
  EXPECT_EQ(safety->status, SafetyStatus::DISABLED);
  EXPECT_EQ(c->smoother().position_x(), std::nullopt);

  safety->enable();
  // Resume passes only from PAUSED, so an enabled controller refuses it.
  EXPECT_FALSE(c->execute_action("resume_control"));
  EXPECT_EQ(reason(*c), "safety");
  safety->pause();
  EXPECT_TRUE(c->execute_action("resume_control"));
  EXPECT_EQ(safety->status, SafetyStatus::ENABLED);
}

TEST_F(ControllerTest, UnknownActionFailsWithoutLogEntry) {
  auto c = make();
  // The action name is validated before any log entry is made.
  EXPECT_THROW(c->execute_action("self_destruct"), ValueError);
  EXPECT_EQ(c->newest_log_entry(), nullptr);
}

TEST_F(ControllerTest, MoveCursorTargets) {
  safety->enable();
  auto c = make();
  struct Case { double x, y; int want_x, want_y; };
  // Targets are clamped to the screen. x -0.1 inverts to 1.1, giving 880, clamped to 799. x 1.2
  // inverts to -0.2 and clamps to 0. y 1.5 clamps to 599.
  for (const Case k : {Case{0.25, 0.5, 600, 300}, Case{-0.1, 0.5, 799, 300}, Case{1.2, 1.5, 0, 599}}) {
    // Resets the smoother so each case starts with no earlier position to smooth against.
    c->smoother().reset();
    injector->events.clear();
    EXPECT_TRUE(c->execute_action("move_cursor", at(k.x, k.y)));
    ASSERT_EQ(injector->events.size(), 1u);
    EXPECT_EQ(injector->events[0], (InjectorEvent{Kind::MOVE, k.want_x, k.want_y, {}, {}})) << k.x;
  }
  ConfigMap straight = DEFAULT_CONFIG;
  // Without inversion, 0.25 * 800 = 200.
  straight["invert_cursor_x"] = false;
  auto d = make(straight);
  injector->events.clear();
  d->execute_action("move_cursor", at(0.25, 0.5));
  EXPECT_EQ(injector->events.at(0).x, 200);
}

TEST_F(ControllerTest, MoveCursorNeedsTheIndexTip) {
  safety->enable();
  auto c = make();
  // Eight landmarks lack index 8, the tip this path reads, so the move is refused as
  // "invalid_context".
  LandmarkSeq hand(8);
  ActionContext ctx;
  ctx.landmarks = &hand;
  EXPECT_FALSE(c->execute_action("move_cursor", ctx));
  EXPECT_EQ(reason(*c), "invalid_context");
  hand.resize(9);
  hand[8] = Landmark{0.5, 0.25, 0.0, {}, {}};
  EXPECT_TRUE(c->execute_action("move_cursor", ctx));
  // Tip (0.5, 0.25) maps to (1 - 0.5) * 800 = 400 and 0.25 * 600 = 150.
  EXPECT_EQ(injector->events.back(), (InjectorEvent{Kind::MOVE, 400, 150, {}, {}}));
  ActionContext absent;
  absent.has_landmark = true;  // the key is there but holds nothing usable
  absent.landmarks = &hand;
  // A set has_landmark wins over the list: the move is refused even though `landmarks` holds a
  // usable tip.
  EXPECT_FALSE(c->execute_action("move_cursor", absent));
}

TEST_F(ControllerTest, CooldownsArePerActionAndStrict) {
  safety->enable();
  auto c = make();
  EXPECT_TRUE(c->execute_action("left_click"));
  // right_click has its own cooldown, so it passes 0.25 s after the left click.
  now += 0.25;
  EXPECT_TRUE(c->execute_action("right_click"));
  now += 0.25;
  EXPECT_FALSE(c->execute_action("left_click"));
  EXPECT_EQ(reason(*c), "cooldown");
  now += 0.25;  // exactly 0.75 after the first click
  // The refusal needs elapsed < cooldown, so a call at exactly 0.75 s passes. Steps of 0.25 add up
  // exactly in binary.
  EXPECT_TRUE(c->execute_action("left_click"));
  EXPECT_EQ(injector->events.size(), 3u);
}

TEST_F(ControllerTest, ActionsSendTheirInput) {
  safety->enable();
  struct Case { const char* action; InjectorEvent event; };
  const Case cases[] = {
      {"scroll_up", {Kind::SCROLL, 450, 0, {}, {}}},
      {"scroll_down", {Kind::SCROLL, -450, 0, {}, {}}},
      {"right_click", {Kind::CLICK, 0, 0, MouseButton::RIGHT, {}}},
      {"copy", {Kind::HOTKEY, 0, 0, {}, {"ctrl", "c"}}},
      {"browser_back", {Kind::HOTKEY, 0, 0, {}, {"alt", "left"}}},
      {"redo", {Kind::HOTKEY, 0, 0, {}, {"ctrl", "y"}}},
      {"escape", {Kind::PRESS, 0, 0, {}, {"esc"}}},
      {"media_play_pause", {Kind::PRESS, 0, 0, {}, {"playpause"}}},
      {"volume_mute", {Kind::PRESS, 0, 0, {}, {"volumemute"}}},
  };
  auto c = make();
  for (const auto& k : cases) {
    injector->events.clear();
    EXPECT_TRUE(c->execute_action(k.action)) << k.action;
    ASSERT_EQ(injector->events.size(), 1u) << k.action;
    EXPECT_EQ(injector->events[0], k.event) << k.action;
  }
  injector->events.clear();
  EXPECT_TRUE(c->execute_action("double_click"));
  EXPECT_EQ(injector->events.size(), 2u);
}

TEST_F(ControllerTest, ScrollAmountIsTruncated) {
  safety->enable();
  ConfigMap config = DEFAULT_CONFIG;
  config["scroll_sensitivity"] = 2.9;
  auto c = make(config);
  c->execute_action("scroll_down");
  // With sensitivity 2.9, scroll_down sends -2: the amount is truncated toward zero, not rounded.
  EXPECT_EQ(injector->events.at(0).x, -2);
}

// A live controller logs only refusals, so a successful copy leaves the log empty.
TEST_F(ControllerTest, LiveLogsRefusalsOnlyDryRunLogsEverything) {
  safety->enable();
  auto live = make();
  live->execute_action("copy");
  EXPECT_TRUE(live->action_log().empty());

  auto dry = make(DEFAULT_CONFIG, true);
  injector->events.clear();
  // The count is taken before the dry-run calls. The move must then ask for the screen size
  // exactly once while sending nothing.
  const int asked = injector->screen_size_calls;
  EXPECT_TRUE(dry->execute_action("copy"));
  EXPECT_TRUE(dry->execute_action("move_cursor", at(0.5, 0.5)));
  EXPECT_TRUE(injector->events.empty());
  EXPECT_EQ(injector->screen_size_calls, asked + 1);
  // The dry run still updates the smoother: 0.5 inverted times 800 gives 400.
  EXPECT_EQ(dry->smoother().position_x(), 400.0);
  const auto log = dry->action_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].action, "copy");
  EXPECT_TRUE(log[0].executed);
  EXPECT_EQ(log[0].blocked_reason, std::nullopt);
  EXPECT_EQ(log[0].time, now);
}

TEST_F(ControllerTest, InjectorFailureIsCaughtAndNotCooledDown) {
  safety->enable();
  auto c = make();
  int failures = 1;
  injector->before_send = [&](Kind) {
    // The post-decrement throws on the first send only.
    if (failures-- > 0) throw std::runtime_error("display went away");
  };
  EXPECT_FALSE(c->execute_action("copy"));
  EXPECT_EQ(reason(*c), "exception");
  // A failed action starts no cooldown, so the retry at the same time passes.
  EXPECT_TRUE(c->execute_action("copy"));

  // The second click of a double click fails: the first has happened, nothing is recorded.
  int sends = 0;
  injector->events.clear();
  injector->before_send = [&](Kind) {
    // Throws on the second send, after the first click of the double click is recorded.
    if (++sends == 2) throw FailSafeError("corner");
  };
  EXPECT_FALSE(c->execute_action("double_click"));
  EXPECT_EQ(injector->events.size(), 1u);
  injector->before_send = nullptr;
  // The failed double click started no cooldown either.
  EXPECT_TRUE(c->execute_action("double_click"));
}

TEST_F(ControllerTest, MissingConfigurationKeysFailOrFallBack) {
  safety->enable();
  ConfigMap config = DEFAULT_CONFIG;
  config.erase("click_cooldown_seconds");
  config.erase("hotkey_cooldown_seconds");
  config["hotkey_cooldown_ms"] = 200;
  config.erase("invert_cursor_x");
  auto c = make(config);
  // With click_cooldown_seconds missing, clicks fail with reason "exception" rather than using a
  // fallback.
  EXPECT_FALSE(c->execute_action("left_click"));
  EXPECT_EQ(reason(*c), "exception");

  // Hotkeys fall back to hotkey_cooldown_ms: 200 ms refuses at 0.19 s and passes at 0.20 s.
  EXPECT_TRUE(c->execute_action("undo"));
  now += 0.19;
  EXPECT_FALSE(c->execute_action("undo"));
  now += 0.01;
  EXPECT_TRUE(c->execute_action("undo"));

  c->execute_action("move_cursor", at(0.25, 0.5));  // a missing invert flag means no inversion
  EXPECT_EQ(injector->events.back().x, 200);

  // With neither hotkey key present, a cooldown longer than 0.49 s still applies.
  config.erase("hotkey_cooldown_ms");
  auto d = make(config);
  EXPECT_TRUE(d->execute_action("paste"));
  now += 0.49;
  EXPECT_FALSE(d->execute_action("paste"));
}

TEST_F(ControllerTest, PerformClicksOncePerPinch) {
  safety->enable();
  auto c = make();
  const LandmarkSeq hand = tavrix_test::pinch_hand();
  // A held pinch clicks only once, even with 1 s gaps that exceed the cooldown. UNKNOWN releases
  // it, so the next pinch clicks again.
  for (int i = 0; i < 3; ++i, now += 1.0) c->perform(Gesture::PINCH, hand);
  EXPECT_EQ(injector->events.size(), 1u);
  c->perform(Gesture::UNKNOWN, hand);
  now += 1.0;
  c->perform(Gesture::PINCH, hand);
  EXPECT_EQ(injector->events.size(), 2u);
  c->perform(Gesture::INDEX_UP, hand);
  EXPECT_EQ(injector->events.back().kind, Kind::MOVE);
  c->perform(Gesture::TWO_FINGERS, hand);
  // Two fingers scroll up by the default 450.
  EXPECT_EQ(injector->events.back(), (InjectorEvent{Kind::SCROLL, 450, 0, {}, {}}));
}

TEST_F(ControllerTest, ScrollFollowsHandHeight) {
  auto c = make();  // no safety gate on the direct path
  const auto y = [](double v) { return Landmark{0.5, v, 0.0, {}, {}}; };
  EXPECT_FALSE(c->scroll(y(0.5)));  // first sample only stores
  now += 0.1;
  EXPECT_TRUE(c->scroll(y(0.4)));   // hand moved up: positive
  // A rise of 0.1 in y times 450 gives 45.
  EXPECT_EQ(injector->events.back().x, 45);
  now += 0.01;
  EXPECT_FALSE(c->scroll(y(0.1)));  // within the cooldown
  now += 0.1;
  // Compared with the earlier 0.4, so the 0.1 sample seen during the cooldown was not kept as the
  // reference.
  EXPECT_FALSE(c->scroll(y(0.4)));  // no movement, no scroll
}

TEST_F(ControllerTest, ActionLogIsBounded) {
  auto c = make();  // disabled: every click is refused and logged
  for (std::size_t i = 0; i < GestureController::ACTION_LOG_CAPACITY + 10; ++i) {
    now = static_cast<double>(i);
    c->execute_action("left_click");
  }
  const auto log = c->action_log();
  ASSERT_EQ(log.size(), GestureController::ACTION_LOG_CAPACITY);
  // Capacity + 10 entries at times 0, 1, and so on: the ten oldest are dropped, so the front holds
  // time 10.
  EXPECT_EQ(log.front().time, 10.0);
  EXPECT_EQ(c->newest_log_entry()->time, now);
}

}  // namespace
}  // namespace darrowin
