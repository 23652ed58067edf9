/*
 * Tests ReliabilityMetrics, whose record_* calls feed counters that to_summary turns into an
 * ordered map. The constructor takes the start time, and to_summary's last argument is the current
 * time. The duration is their difference rounded to three decimals, and it comes out 0 when the
 * current time is earlier. Rates are rounded to four decimals and are 0 when no frames were seen.
 * The settings map is copied into the summary under "settings".
 */
#include "darrowin/reliability.h"

#include <gtest/gtest.h>

#include <thread>

namespace darrowin {
namespace {

TEST(ReliabilityMetrics, FreshSummary) {
  const ReliabilityMetrics m(50.0);
  // An end of 62.3456 against a start of 50 gives a duration of 12.346, and null settings give an
  // empty object.
  const ConfigMap s = m.to_summary("Camera stopped", "not initialized", "using_defaults", nullptr, 50.0 + 12.3456);
  const char* keys[] = {"app_version", "session_duration_seconds", "camera_status", "tracker_status",
                        "calibration_status", "frames_processed", "hand_detected_frames", "no_hand_frames",
                        "low_confidence_frames", "hand_detection_rate", "low_confidence_rate",
                        "stable_gesture_transitions", "rejected_unstable_gestures", "actions_executed",
                        "actions_blocked_by_safety", "actions_blocked_by_cooldown", "actions_blocked_count",
                        "action_failures", "emergency_stop_count", "camera_error_count", "tracker_error_count",
                        "settings"};
  std::vector<std::string> got;
  // Iterating must give the keys in this exact order, so the summary keeps insertion order.
  for (auto it = s.begin(); it != s.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, std::vector<std::string>(std::begin(keys), std::end(keys)));
  EXPECT_EQ(s["app_version"], "0.1.0-rc.1");
  EXPECT_EQ(s["session_duration_seconds"].get<double>(), 12.346);
  // Rates stay floating-point even with no frames, and 0 frames gives 0.0.
  EXPECT_TRUE(s["hand_detection_rate"].is_number_float());
  EXPECT_EQ(s["hand_detection_rate"].get<double>(), 0.0);
  EXPECT_TRUE(s["frames_processed"].is_number_integer());
  EXPECT_EQ(s["settings"], ConfigMap::object());
  // Here now (10) is before the start (50), and the duration comes out 0.0.
  EXPECT_EQ(m.to_summary("a", "b", "c", nullptr, 10.0)["session_duration_seconds"].get<double>(), 0.0);
}

TEST(ReliabilityMetrics, FramesAndRates) {
  ReliabilityMetrics m(0.0);
  m.record_frame(true, 0.8);
  m.record_frame(true, 0.5);
  m.record_frame(false, 0.0);
  m.record_frame(true, 0.65);  // not low: the limit is strict
  m.record_frame(true, 0.7);   // not low here, whatever the stability minimum
  EXPECT_EQ(m.frames_processed, 5);
  EXPECT_EQ(m.hand_detected_frames, 4);
  EXPECT_EQ(m.no_hand_frames, 1);
  // The two low frames are the 0.5 frame and the no-hand frame at 0.0, so a missing hand with zero
  // confidence counts as low too.
  EXPECT_EQ(m.low_confidence_frames, 2);
  const ConfigMap s = m.to_summary("x", "y", "z", nullptr, 1.0);
  // 4 of 5 frames had a hand, giving 0.8, and 2 of 5 were low, giving 0.4.
  EXPECT_EQ(s["hand_detection_rate"].get<double>(), 0.8);
  EXPECT_EQ(s["low_confidence_rate"].get<double>(), 0.4);

  ReliabilityMetrics thirds(0.0);
  thirds.record_frame(true, 0.8);
  thirds.record_frame(true, 0.5);
  thirds.record_frame(false, 0.0);
  // Two hand frames out of three is 0.6666…, rounded to four decimals.
  EXPECT_EQ(thirds.to_summary("x", "y", "z", nullptr, 1.0)["hand_detection_rate"].get<double>(), 0.6667);
}

TEST(ReliabilityMetrics, BlockReasons) {
  ReliabilityMetrics m(0.0);
  for (const char* r : {"safety", "safety", "cooldown", "cooldown", "cooldown", "invalid_context", "exception", "unsupported"})
    m.record_action_blocked(r);
  EXPECT_EQ(m.actions_blocked_by_safety, 2);
  EXPECT_EQ(m.actions_blocked_by_cooldown, 3);
  // The blocked count is safety plus cooldown (2 + 3), and the other reasons add nothing to it.
  EXPECT_EQ(m.to_summary("x", "y", "z", nullptr, 0.0)["actions_blocked_count"], 5);
}

TEST(ReliabilityMetrics, SummaryCopiesSettingsAndIsRepeatable) {
  ReliabilityMetrics m(0.0);
  ConfigMap settings = {{"gesture_stability_frames", 4}, {"min_gesture_confidence", 0.75}};
  const ConfigMap first = m.to_summary("x", "y", "z", settings, 3.0);
  // Changing the caller's map after the call must not reach the summary already taken.
  settings["gesture_stability_frames"] = 9;
  EXPECT_EQ(first["settings"]["gesture_stability_frames"], 4);
  EXPECT_EQ(first["settings"].begin().key(), "gesture_stability_frames");
  // Feeding the copied settings back in gives an equal summary, so to_summary leaves the counters
  // unchanged.
  EXPECT_EQ(m.to_summary("x", "y", "z", first["settings"], 3.0), first);
}

// Each counter is raised 10000 times from its own thread, and exact totals require that no
// concurrent increment is lost.
TEST(ReliabilityMetrics, ErrorCountersAreSafeAcrossThreads) {
  ReliabilityMetrics m(0.0);
  std::thread worker([&] {
    for (int i = 0; i < 10000; ++i) m.record_camera_error();
  });
  for (int i = 0; i < 10000; ++i) m.record_tracker_error();
  worker.join();
  EXPECT_EQ(m.camera_error_count, 10000);
  EXPECT_EQ(m.tracker_error_count, 10000);
}

TEST(RoundTo, RoundsLikeItsDecimalText) {
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // 2.675 is stored just below 2.675
  EXPECT_EQ(round_to(12.3456, 3), 12.346);
  EXPECT_EQ(_rate(2, 3), 0.6667);
  // A zero denominator gives a rate of 0 instead of dividing.
  EXPECT_EQ(_rate(1, 0), 0.0);
}

}  // namespace
}  // namespace darrowin
