// Calibration: measurements, consistency and plausibility tests, the derived thresholds and
// the capture session.
#include <array>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "darrowin/calibration.h"
#include "darrowin/json_writer.h"
#include "hand_poses.h"

using darrowin::CalibrationError;
using darrowin::CalibrationSamples;
using darrowin::LandmarkSeq;
using tavrix_test::hand;
using tavrix_test::Pose;
using tavrix_test::raised;
using tavrix_test::Scenario;

namespace {

// Turns a CalibrationError into its message and success into "(accepted)", so cases compare
// strings. Any other exception propagates.
std::string failure(const CalibrationSamples& samples) {
  try {
    darrowin::calculate_calibration(samples);
  } catch (const CalibrationError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(MeasurementSummary, SixMeasurements) {
  Pose pose;
  pose.pinch = 0.04;
  pose.openness = 0.25;
  pose.raises = {0.1, 0.02, -0.03, 0.05};
  pose.thumb = 0.03;
  // finger_raise is the mean of the four raises, (0.1 + 0.02 - 0.03 + 0.05) / 4 = 0.035.
  // max_finger_raise is the largest, and fist_curl is the negated mean.
  const auto s = darrowin::measurement_summary(hand(pose));
  EXPECT_NEAR(s.pinch_distance, 0.04, 1e-12);
  EXPECT_NEAR(s.palm_openness, 0.25, 1e-12);
  EXPECT_NEAR(s.finger_raise, 0.035, 1e-12);
  EXPECT_NEAR(s.max_finger_raise, 0.1, 1e-12);
  EXPECT_NEAR(s.fist_curl, -0.035, 1e-12);
  EXPECT_NEAR(s.thumb_raise, 0.03, 1e-12);
  EXPECT_THROW(darrowin::measurement_summary(LandmarkSeq(20)), CalibrationError);
}

TEST(CalculateCalibration, DerivesRoundedThresholds) {
  // The default Scenario's samples give these thresholds, serialized in a fixed key order with
  // "enabled" first.
  const auto result = darrowin::calculate_calibration(Scenario().samples());
  EXPECT_EQ(darrowin::dump_json(result.to_json()),
            R"({"enabled": true, "pinch_threshold": 0.0405, "finger_raise_margin": 0.028, "thumb_raise_margin": 0.0175, )"
            R"("fist_curl_threshold": 0.033, "palm_openness_threshold": 0.2325})");
}

// Each sample is pushed to an extreme so that every derived threshold lands on an end of its
// allowed range.
TEST(CalculateCalibration, ClampsToRanges) {
  Scenario s;
  s.pinch.pinch = 0.005;
  s.open_palm.raises = {0.3, 0.3, 0.3, 0.3};
  s.index_up = raised(0.3, 0.3);
  s.two_fingers = raised(0.3, 0.3);
  s.open_palm.thumb = -0.01;
  s.fist.raises = {-0.01, -0.01, -0.01, -0.01};
  s.fist.openness = 0.5;
  s.open_palm.openness = 0.9;
  s.open_palm.pinch = 0.15;
  EXPECT_EQ(darrowin::dump_json(darrowin::calculate_calibration(s.samples()).to_json()),
            R"({"enabled": true, "pinch_threshold": 0.015, "finger_raise_margin": 0.08, "thumb_raise_margin": 0.005, )"
            R"("fist_curl_threshold": 0.02, "palm_openness_threshold": 0.6})");
}

TEST(CalculateCalibration, PlausibilityTestsInOrder) {
  const struct {
    void (*change)(Scenario&);
    const char* message;
  } cases[] = {
      {[](Scenario& s) { s.pinch.pinch = 0.0; }, "Pinch sample did not produce a usable distance"},
      {[](Scenario& s) { s.pinch.pinch = 0.11; }, "Pinch sample is not meaningfully different from open palm"},
      {[](Scenario& s) { s.two_fingers = raised(0.0, 0.0); }, "Raised-finger samples were not clear enough"},
      {[](Scenario& s) { s.open_palm.raises = {0.0, 0.0, 0.0, -0.01}; }, "Raised-finger samples were not clear enough"},
      {[](Scenario& s) { s.fist.raises = {0.0, 0.0, 0.0, 0.0}; }, "Fist sample was not curled enough"},
      {[](Scenario& s) { s.fist.openness = 0.30; }, "Open palm sample was not more open than fist sample"},
      // Both a and d fail: a is reported.
      {[](Scenario& s) { s.pinch.pinch = 0.0; s.fist.raises = {0.0, 0.0, 0.0, 0.0}; },
       "Pinch sample did not produce a usable distance"},
  };
  // Each case starts from a fresh Scenario, so one case's change never reaches the next.
  for (const auto& c : cases) {
    Scenario s;
    c.change(s);
    EXPECT_EQ(failure(s.samples()), c.message);
  }
  // Test b's boundary: with P_open 0.1, 0.07 fails and 0.069 passes.
  Scenario s;
  s.open_palm.pinch = 0.1;
  s.pinch.pinch = 0.07;
  // Here the pinch gap is 0.7 of the open-palm gap, and that ratio itself fails.
  EXPECT_EQ(failure(s.samples()), "Pinch sample is not meaningfully different from open palm");
  s.pinch.pinch = 0.069;
  EXPECT_EQ(failure(s.samples()), "(accepted)");
}

TEST(CalculateCalibration, MissingAndShortSamples) {
  CalibrationSamples samples = Scenario().samples();
  samples.erase("pinch");
  samples["unrelated"] = {};
  // An unrelated key is ignored, and an empty sample list counts as missing.
  EXPECT_EQ(failure(samples), "Missing calibration sample for pinch");
  samples["pinch"] = {};
  EXPECT_EQ(failure(samples), "Missing calibration sample for pinch");
  samples.erase("two_fingers");
  // Pinch is present but empty while two_fingers is absent, and two_fingers is reported.
  EXPECT_EQ(failure(samples), "Missing calibration sample for two_fingers");  // presence first

  samples = Scenario().samples();
  samples["fist"].push_back(LandmarkSeq(20));
  // One short hand among valid samples is enough to reject the whole calibration.
  EXPECT_EQ(failure(samples), "Calibration needs 21 hand landmarks");
}

TEST(CalculateCalibration, RejectsInconsistentSamplesOfOnePose) {
  Scenario s;
  CalibrationSamples samples = s.samples();
  // Pinch and thumb are fixed so that the samples of one pose differ only in openness.
  const auto open_with = [&](double openness) {
    Pose p = s.open_palm;
    p.openness = openness;
    p.pinch = 0.02;
    p.thumb = 0.0;
    return hand(p);
  };
  samples["open_palm"] = {open_with(0.05), open_with(0.2)};  // ratio 0.6
  EXPECT_EQ(failure(samples), "open_palm calibration samples are inconsistent");
  samples["open_palm"] = {open_with(0.1), open_with(0.3)};  // ratio 0.5
  // A ratio of 0.5 is not called inconsistent, though the samples may still fail another test,
  // hence EXPECT_NE.
  EXPECT_NE(failure(samples), "open_palm calibration samples are inconsistent");
}

TEST(CalibrationSession, CapturesFivePosesInOrder) {
  const Scenario s;
  darrowin::CalibrationSession session;
  EXPECT_EQ(session.current_gesture(), "open_palm");
  // capture returns the next pose to show: open_palm, fist, pinch, index_up, two_fingers.
  EXPECT_EQ(session.capture(hand(s.open_palm)), "fist");
  // A rejected capture neither advances the session nor stores a sample.
  EXPECT_THROW(session.capture(LandmarkSeq(20)), CalibrationError);
  EXPECT_EQ(session.current_gesture(), "fist");
  EXPECT_EQ(session.samples.at("fist").size(), 0u);
  EXPECT_EQ(session.capture(hand(s.fist)), "pinch");
  LandmarkSeq pinch = hand(s.pinch);
  EXPECT_EQ(session.capture(pinch), "index_up");
  pinch[4].x = 9.0;  // the session keeps its own copy
  EXPECT_EQ(session.capture(hand(s.index_up)), "two_fingers");
  EXPECT_FALSE(session.is_complete());
  // After the last pose, capture returns nullopt, and current_gesture stays on two_fingers.
  EXPECT_EQ(session.capture(hand(s.two_fingers)), std::nullopt);
  EXPECT_TRUE(session.is_complete());
  EXPECT_EQ(session.current_gesture(), "two_fingers");
  try {
    session.capture(hand(s.fist));
    FAIL();
  } catch (const CalibrationError& e) {
    EXPECT_STREQ(e.what(), "Calibration is already complete");
  }
  // The captured poses match the default Scenario, so the pinch threshold equals the one from
  // calculate_calibration.
  EXPECT_NEAR(session.calculate().pinch_threshold, 0.0405, 1e-12);
}

TEST(CalibrationSession, AFailedCalculationLeavesTheSessionComplete) {
  Scenario s;
  darrowin::CalibrationSession early;
  early.capture(hand(s.open_palm));
  try {
    // calculate runs on an incomplete session too, and names the first missing pose.
    early.calculate();
    FAIL();
  } catch (const CalibrationError& e) {
    EXPECT_STREQ(e.what(), "Missing calibration sample for fist");
  }

  // The pinch sample now matches the open palm, so the pinch plausibility test fails.
  s.pinch = s.open_palm;  // thumb and index tips as far apart as in the open palm
  darrowin::CalibrationSession session;
  for (const Pose* p : {&s.open_palm, &s.fist, &s.pinch, &s.index_up, &s.two_fingers}) session.capture(hand(*p));
  try {
    session.calculate();
    FAIL();
  } catch (const darrowin::ValueError& e) {  // a CalibrationError is a value error
    EXPECT_STREQ(e.what(), "Pinch sample is not meaningfully different from open palm");
  }
  // A failed calculation does not reopen the session, so capture is still refused.
  EXPECT_TRUE(session.is_complete());
  EXPECT_THROW(session.capture(hand(s.fist)), CalibrationError);
}

}  // namespace
