/*
 * Tests FramePipeline by feeding landmark frames straight into _handle_landmarks while a fake
 * clock advances 1/16 s per frame. The pipeline starts without a controller. start_camera builds
 * one on a RecordingInjector from the pipeline's own config and safety state, so input can be
 * counted. The tests read gesture_state, safety, the status texts and metrics to check debouncing,
 * the palm-hold emergency stop, how mapped actions are dispatched and counted, threshold loading,
 * and landmark mirroring.
 */
#include "darrowin/frame_pipeline.h"

#include <gtest/gtest.h>

#include "darrowin/config_defaults.h"
#include "darrowin/errors.h"
#include "darrowin/input/recording_injector.h"
#include "hand_fixture.h"

namespace darrowin {
namespace {

using namespace tavrix_test;
using Kind = InjectorEvent::Kind;

class PipelineTest : public testing::Test {
 protected:
  // The clock lambda reads `now`. `now` is declared before `pipeline`, so it is set before the
  // pipeline can call the clock.
  explicit PipelineTest(ConfigMap config = DEFAULT_CONFIG) : pipeline(std::move(config), [this] { return now; }) {}

  // The controller shares the pipeline's config and safety object, so pipeline-level enables and
  // stops gate its actions.
  void start_camera() {
    pipeline.controller = build_controller(pipeline.config, pipeline.safety, injector, [this] { return now; });
  }
  // One frame, 1/16 s after the previous one (exact in binary, so hold times add up exactly).
  static constexpr double kStep = 0.0625;
  void frame(const LandmarkSeq* hand) {
    // The clock advances before the frame is handled, so the first frame lands at 1000.0625.
    now += kStep;
    pipeline._handle_landmarks(hand);
  }
  void frames(const LandmarkSeq& hand, int n) {
    for (int i = 0; i < n; ++i) frame(&hand);
  }
  long long count(Kind kind) const {
    return std::count_if(injector->events.begin(), injector->events.end(), [&](const auto& e) { return e.kind == kind; });
  }

  double now = 1000.0;
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>(ScreenSize{800, 600});
  FramePipeline pipeline;
};

// Every value here comes from DEFAULT_CONFIG, including mirror_camera being false.
TEST_F(PipelineTest, StartsFromTheConfiguration) {
  EXPECT_EQ(pipeline.safety->status, SafetyStatus::DISABLED);
  EXPECT_EQ(pipeline.safety->emergency_hold_seconds, 2.0);
  EXPECT_EQ(pipeline.gesture_state.stability_frames, 4);
  EXPECT_EQ(pipeline.gesture_state.min_confidence, 0.75);
  EXPECT_EQ(pipeline.gesture_state.immediate_gestures, (std::set<Gesture>{Gesture::FIST, Gesture::OPEN_PALM, Gesture::INDEX_UP}));
  EXPECT_EQ(pipeline.gesture_text, "no_hand");
  EXPECT_EQ(pipeline.status_text, "Disabled");
  EXPECT_FALSE(pipeline.mirror_camera());
}

TEST_F(PipelineTest, NoHandFrames) {
  start_camera();
  pipeline.safety->enable();
  frame(&static_cast<const LandmarkSeq&>(pinch_hand()));
  pipeline.controller->smoother().update(5, 5);
  // Losing the hand clears the gesture text, the stored landmarks and hand_present, and resets the
  // cursor smoother.
  frame(nullptr);
  EXPECT_EQ(pipeline.gesture_text, "no_hand");
  EXPECT_FALSE(pipeline.last_landmarks.has_value());
  EXPECT_FALSE(pipeline.gesture_state.hand_present);
  EXPECT_EQ(pipeline.controller->smoother().position_x(), std::nullopt);
  EXPECT_EQ(pipeline.metrics.no_hand_frames, 1);
  EXPECT_EQ(pipeline.metrics.low_confidence_frames, 1);

  const LandmarkSeq empty;
  // An empty sequence is stored as present but empty, yet it is still counted as a no-hand frame
  // and triggers no action.
  frame(&empty);
  ASSERT_TRUE(pipeline.last_landmarks.has_value());
  EXPECT_TRUE(pipeline.last_landmarks->empty());
  EXPECT_EQ(pipeline.metrics.no_hand_frames, 2);
  EXPECT_EQ(pipeline.metrics.stable_gesture_transitions, 0);
  EXPECT_EQ(pipeline.metrics.actions_executed + pipeline.metrics.actions_blocked_by_safety, 0);
}

TEST_F(PipelineTest, ShortHandsPropagateAsErrors) {
  const LandmarkSeq twenty = Hand().truncate(20);
  // Too few landmarks is not treated as a missing hand: the ValueError reaches the caller.
  EXPECT_THROW(pipeline._handle_landmarks(&twenty), ValueError);
}

TEST_F(PipelineTest, PalmHoldLatchesEmergencyStopInAnyState) {
  start_camera();
  const LandmarkSeq palm = open_palm_hand();
  // The first palm frame starts the hold. The other 31 frames add 31 * 0.0625 = 1.9375 s.
  frames(palm, 32);  // 1.9375 s after the first palm frame
  EXPECT_EQ(pipeline.safety->status, SafetyStatus::DISABLED);
  // The hold triggers at exactly 2.0 s, even though control is disabled, and counts as an executed
  // action.
  frame(&palm);  // 2.0 s: the hold triggers
  EXPECT_EQ(pipeline.status_text, "Emergency stopped");
  EXPECT_EQ(pipeline.metrics.actions_executed, 1);
  EXPECT_EQ(pipeline.metrics.emergency_stop_count, 1);
  frame(&palm);
  // Each further palm frame while held counts another emergency stop.
  EXPECT_EQ(pipeline.metrics.emergency_stop_count, 2);
  pipeline.enable_control(true);
  // Enabling cannot leave EMERGENCY_STOPPED.
  EXPECT_EQ(pipeline.safety->status, SafetyStatus::EMERGENCY_STOPPED);
}

TEST_F(PipelineTest, NoHandGapsDoNotEndTheHold) {
  const LandmarkSeq palm = open_palm_hand();
  frame(&palm);
  // No controller is involved here. Thirty-one no-hand frames leave the hold start untouched, so
  // the next palm frame is 32 steps = 2.0 s later.
  for (int i = 0; i < 31; ++i) frame(nullptr);
  frame(&palm);  // 2.0 s after the first palm frame
  EXPECT_EQ(pipeline.safety->status, SafetyStatus::EMERGENCY_STOPPED);
}

TEST_F(PipelineTest, LowConfidenceFramesStillRunTheHold) {
  // Openness just above the threshold: an open palm, but below the 0.75 stability minimum.
  LandmarkSeq palm = open_palm_hand();
  ConfigMap config = DEFAULT_CONFIG;
  config["palm_openness_threshold"] = 0.45;
  FramePipeline weak(config, [this] { return now; });
  ASSERT_EQ(recognize_gesture(palm, weak.thresholds), Gesture::OPEN_PALM);
  ASSERT_LT(gesture_confidence(Gesture::OPEN_PALM, palm, weak.thresholds), 0.75);
  // Thirty-three frames span 32 steps = 2.0 s. The hold runs on the recognized gesture even though
  // confidence keeps it from ever becoming stable.
  for (int i = 0; i < 33; ++i, now += kStep) weak._handle_landmarks(&palm);
  EXPECT_EQ(weak.gesture_state.stable_gesture, std::nullopt);
  EXPECT_EQ(weak.safety->status, SafetyStatus::EMERGENCY_STOPPED);
}

TEST_F(PipelineTest, FistPausesAndOpenPalmResumesOnce) {
  start_camera();
  pipeline.enable_control(true);
  frames(fist_hand(), 2);
  EXPECT_EQ(pipeline.status_text, "Paused");
  // Fist is immediate, so both frames run pause_control, and the second runs while already paused.
  EXPECT_EQ(pipeline.metrics.actions_executed, 2);  // every stable fist frame executes the pause
  frames(open_palm_hand(), 3);
  EXPECT_EQ(pipeline.status_text, "Enabled");
  EXPECT_EQ(pipeline.metrics.actions_executed, 3);
  // The first palm frame resumes. The next two are refused because the status is no longer PAUSED.
  EXPECT_EQ(pipeline.metrics.actions_blocked_by_safety, 2);  // resume refused: no longer paused
}

TEST_F(PipelineTest, FistWhileEmergencyStoppedIsASafetyBlock) {
  start_camera();
  pipeline.emergency_stop();
  // A direct stop counts toward emergency_stop_count but not toward actions_executed.
  EXPECT_EQ(pipeline.metrics.emergency_stop_count, 1);
  EXPECT_EQ(pipeline.metrics.actions_executed, 0);
  frame(&static_cast<const LandmarkSeq&>(fist_hand()));
  EXPECT_EQ(pipeline.metrics.actions_blocked_by_safety, 1);
  EXPECT_EQ(pipeline.metrics.actions_executed, 0);
}

TEST_F(PipelineTest, GestureActionsNeedEnabledControl) {
  start_camera();
  frames(index_up_hand(), 3);
  // INDEX_UP is immediate, so each of the three frames is refused by safety while disabled.
  EXPECT_EQ(pipeline.metrics.actions_blocked_by_safety, 3);
  EXPECT_TRUE(injector->events.empty());
  pipeline.enable_control(true);
  frame(&static_cast<const LandmarkSeq&>(index_up_hand()));
  EXPECT_EQ(count(Kind::MOVE), 1);
}

TEST_F(PipelineTest, HeldPinchClicksThenCoolsDown) {
  start_camera();
  pipeline.enable_control(true);
  frames(pinch_hand(), 4);  // stable on the fourth frame
  EXPECT_EQ(count(Kind::CLICK), 1);
  // The first three frames are rejected as unstable, and the fourth produces the first transition
  // and the click.
  EXPECT_EQ(pipeline.metrics.rejected_unstable_gestures, 3);
  EXPECT_EQ(pipeline.metrics.stable_gesture_transitions, 1);
  frames(pinch_hand(), 3);
  EXPECT_EQ(count(Kind::CLICK), 1);
  EXPECT_EQ(pipeline.metrics.actions_blocked_by_cooldown, 3);
  // The click came on frame 4. Frame 16 is 12 * 0.0625 = 0.75 s later, so cooldown ends
  // inclusively. Frames 5 to 15 are refused.
  frames(pinch_hand(), 9);  // 0.75 s after the first click: clicks again
  EXPECT_EQ(count(Kind::CLICK), 2);
}

TEST_F(PipelineTest, SafetyMappingsPassTheGateWithoutAController) {
  pipeline.config["gesture_mappings"]["pinch"] = "emergency_stop";
  // No start_camera: a safety action still runs after the four stable frames.
  frames(pinch_hand(), 4);
  EXPECT_EQ(pipeline.safety->status, SafetyStatus::EMERGENCY_STOPPED);
  EXPECT_EQ(pipeline.metrics.emergency_stop_count, 1);

  FramePipeline other(DEFAULT_CONFIG, [this] { return now; });
  other.safety->enable();
  // A non-safety action fails without a controller and is not counted as blocked.
  EXPECT_FALSE(other._execute_mapped_action(Gesture::PINCH, nullptr));  // left_click needs a controller
  EXPECT_TRUE(other._execute_mapped_action(Gesture::FIST, nullptr));
  EXPECT_EQ(other.safety->status, SafetyStatus::PAUSED);
  EXPECT_EQ(other.metrics.actions_executed, 1);
  EXPECT_EQ(other.metrics.actions_blocked_by_cooldown + other.metrics.actions_blocked_by_safety, 0);
  other.config["gesture_mappings"].erase("fist");
  // A gesture with no mapping entry executes nothing.
  EXPECT_FALSE(other._execute_mapped_action(Gesture::FIST, nullptr));
}

TEST_F(PipelineTest, RefusalsOtherThanSafetyCountAsCooldown) {
  start_camera();
  pipeline.enable_control(true);
  pipeline.config["gesture_mappings"]["pinch"] = "move_cursor";
  const LandmarkSeq few(3);
  // Fewer than nine landmarks gives an invalid_context refusal, which the pipeline counts under
  // actions_blocked_by_cooldown.
  EXPECT_FALSE(pipeline._execute_mapped_action(Gesture::PINCH, &few));  // invalid_context
  EXPECT_EQ(pipeline.metrics.actions_blocked_by_cooldown, 1);
}

TEST_F(PipelineTest, ThresholdsComeFromTheConfiguration) {
  pipeline.config["pinch_threshold"] = 0.06;
  pipeline.config["palm_openness_threshold"] = 1;
  const GestureThresholds t = pipeline._thresholds_from_config();
  EXPECT_EQ(t.pinch_distance, 0.06);
  EXPECT_EQ(t.palm_openness_threshold, 1.0);
  // The value not overridden comes from DEFAULT_CONFIG. The integer 1 is read as 1.0.
  EXPECT_EQ(t.finger_raise_margin, 0.035);
}

TEST(DisplayOrientation, MirrorsOnlyWhenAsked) {
  const Landmark p{0.25, 0.4, 0.3, 0.9, std::nullopt};
  const Landmark m = mirror_landmark_horizontally(p);
  // Mirroring maps x to 1 - x and keeps y, z, visibility and presence unchanged.
  EXPECT_EQ(m.x, 0.75);
  EXPECT_EQ(m.y, 0.4);
  EXPECT_EQ(m.z, 0.3);
  EXPECT_EQ(m.visibility, 0.9);
  EXPECT_EQ(m.presence, std::nullopt);

  const LandmarkSeq hand = {p, Landmark{0.5, 0.5, 0.0, {}, {}}};
  LandmarkSeq scratch;
  // Without mirroring, the input pointer itself comes back and nothing is copied.
  EXPECT_EQ(display_landmarks(&hand, false, scratch), &hand);
  EXPECT_EQ(display_landmarks(nullptr, true, scratch), nullptr);
  const LandmarkSeq* mirrored = display_landmarks(&hand, true, scratch);
  ASSERT_EQ(mirrored->size(), 2u);
  EXPECT_EQ((*mirrored)[0].x, 0.75);
  const LandmarkSeq empty;
  EXPECT_TRUE(display_landmarks(&empty, true, scratch)->empty());
}

TEST(DisplayOrientation, MirrorFallbackIsTrueForUnvalidatedMaps) {
  ConfigMap config = DEFAULT_CONFIG;
  config.erase("mirror_camera");
  // The default config sets false, but a missing key falls back to true.
  EXPECT_TRUE(FramePipeline(config).mirror_camera());
}

}  // namespace
}  // namespace darrowin
