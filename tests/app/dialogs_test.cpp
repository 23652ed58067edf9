// Calibration from the toolbar and the "Gesture mappings" window.
#include <QComboBox>
#include <nlohmann/json.hpp>

#include "app/mapping_window.h"
#include "app_fixture.h"
#include "darrowin/calibration.h"
#include "darrowin/config_defaults.h"
#include "darrowin/config_store.h"

namespace darrowin {
namespace {

namespace fs = std::filesystem;
using tavrix_test::AppTest;

// The official hand landmarker's landmarks for one test photo.
LandmarkSeq reference_hand(const std::string& image) {
  // The reference file is parsed once and kept in a static; at() throws for an image name it does
  // not contain.
  static const auto reference = nlohmann::json::parse(std::ifstream(fs::path(TAVRIX_TESTDATA_DIR) / "hands" / "reference.json"));
  LandmarkSeq hand;
  // Only x, y and z are read for each point, and the other Landmark fields are left at their
  // defaults.
  for (const auto& p : reference.at(image).at("landmarks")) hand.push_back(Landmark{p[0].get<double>(), p[1].get<double>(), p[2].get<double>(), {}, {}});
  return hand;
}

// The five calibration poses with their photos, in the order the session asks for them, beginning
// with open palm and then fist.
const std::pair<const char*, const char*> kPosePhotos[] = {
    {"open_palm", "open_palm_hagrid_palm.jpg"}, {"fist", "fist_hagrid_fist.jpg"}, {"pinch", "pinch_hagrid_ok.jpg"},
    {"index_up", "point_up_hagrid_one.jpg"},    {"two_fingers", "victory_hagrid_peace.jpg"}};

class CalibrationTest : public AppTest {
 protected:
  // Shows `hand` to the pipeline as the newest frame, then presses "Capture sample".
  void capture(const LandmarkSeq* hand) {
    // A null pointer stands for a frame with no hand.
    app->pipeline()._handle_landmarks(hand);
    QTest::mouseClick(button("capture_sample"), Qt::LeftButton);
  }
};

// Capture is refused before calibration starts; after start, a missing hand and a short landmark
// list each fail without moving on, and five valid poses then save the result and update the
// pipeline's thresholds.
TEST_F(CalibrationTest, FivePosesSaveThresholdsTheRecognizerUsesNext) {
  DarrowinApp& a = make_app();
  QTest::mouseClick(button("capture_sample"), Qt::LeftButton);
  EXPECT_EQ(label("calibration_text"), "Calibration: click Start calibration first");

  QTest::mouseClick(button("start_calibration"), Qt::LeftButton);
  EXPECT_EQ(label("calibration_text"), "Calibration: show open palm, then click Capture sample");
  capture(nullptr);
  EXPECT_EQ(label("calibration_text"), "Calibration failed: no hand detected. Keep your hand visible and try again.");
  // Twenty landmarks are one fewer than the 21 that calibration needs.
  const LandmarkSeq short_hand(20);
  a.pipeline().last_landmarks = short_hand;  // as a tracker glitch would leave it
  QTest::mouseClick(button("capture_sample"), Qt::LeftButton);
  EXPECT_EQ(label("calibration_text"), "Calibration failed: Calibration needs 21 hand landmarks");
  // Failed captures leave the session on its first pose.
  EXPECT_EQ(a.calibration_session()->current_gesture(), "open_palm");

  CalibrationSamples samples;
  for (const auto& [pose, photo] : kPosePhotos) {
    const LandmarkSeq hand = reference_hand(photo);
    samples[pose].push_back(hand);
    capture(&hand);
    if (std::string(pose) == "open_palm") {
      EXPECT_EQ(label("calibration_text"), "Calibration: captured open_palm. Now show fist.");
    }
  }
  EXPECT_EQ(label("calibration_text"), "Calibration succeeded. Gesture control remains disabled until enabled.");
  EXPECT_EQ(a.calibration_session(), nullptr);
  // A successful calibration does not enable gesture control.
  EXPECT_EQ(a.pipeline().status_text, "Disabled");

  // The expected result is computed from the same samples, so exact equality holds.
  const CalibrationResult expected = calculate_calibration(samples);
  const ConfigMap stored = load_config(dir / "config.json");
  EXPECT_TRUE(stored["calibration"]["enabled"].get<bool>());
  EXPECT_EQ(stored["pinch_threshold"].get<double>(), expected.pinch_threshold);
  EXPECT_EQ(a.pipeline().thresholds.palm_openness_threshold, expected.palm_openness_threshold);
  EXPECT_EQ(a.pipeline().thresholds.fist_curl_threshold, expected.fist_curl_threshold);
}

// Five copies of one pose leave nothing to tell apart, so the calculation fails; the session stays
// open with all five samples, the config is unchanged, and a sixth capture is refused.
TEST_F(CalibrationTest, RejectedSamplesKeepTheSessionComplete) {
  DarrowinApp& a = make_app();
  a.start_calibration();
  const LandmarkSeq palm = reference_hand("open_palm_hagrid_palm.jpg");
  for (int i = 0; i < 5; ++i) capture(&palm);  // one pose shown five times: nothing to tell apart
  EXPECT_EQ(label("calibration_text").toStdString().rfind("Calibration failed: ", 0), 0u);
  EXPECT_NE(a.calibration_session(), nullptr);
  EXPECT_FALSE(load_config(dir / "config.json")["calibration"]["enabled"].get<bool>());
  capture(&palm);
  EXPECT_EQ(label("calibration_text"), "Calibration failed: Calibration is already complete");
}

TEST_F(CalibrationTest, ResetRestoresDefaultThresholdsEverywhere) {
  write_config(R"({"calibration": {"enabled": true, "pinch_threshold": 0.05, "finger_raise_margin": 0.03,
                   "thumb_raise_margin": 0.04, "fist_curl_threshold": 0.06, "palm_openness_threshold": 0.3}})");
  DarrowinApp& a = make_app();
  // The stored calibration's pinch_threshold of 0.05 is applied at start.
  EXPECT_EQ(a.pipeline().thresholds.pinch_distance, 0.05);
  a.start_calibration();
  // Reset writes the default calibration and pinch threshold, ends the session and returns the
  // live threshold to 0.04.
  QTest::mouseClick(button("reset_calibration"), Qt::LeftButton);
  EXPECT_EQ(label("calibration_text"), "Calibration reset to defaults");
  EXPECT_EQ(a.calibration_session(), nullptr);
  const ConfigMap stored = load_config(dir / "config.json");
  EXPECT_EQ(stored["calibration"], DEFAULT_CONFIG["calibration"]);
  EXPECT_EQ(stored["pinch_threshold"], DEFAULT_CONFIG["pinch_threshold"]);
  EXPECT_EQ(a.pipeline().thresholds.pinch_distance, 0.04);
}

TEST_F(CalibrationTest, UnwritableConfigurationFailsTheSaveNotTheApp) {
  DarrowinApp& a = make_app();
  a.start_calibration();
  fs::remove(dir / "config.json");
  fs::create_directory(dir / "config.json");  // the save cannot replace a directory
  for (const auto& [pose, photo] : kPosePhotos) {
    const LandmarkSeq hand = reference_hand(photo);
    capture(&hand);
  }
  // The save fails after the last pose, so the thresholds are not applied and the session is kept.
  EXPECT_EQ(label("calibration_text"), "Calibration failed: could not save config");
  EXPECT_EQ(a.pipeline().thresholds.pinch_distance, 0.04);  // nothing took effect
  EXPECT_NE(a.calibration_session(), nullptr);
}

class MappingTest : public AppTest {};

// Each gesture has a combo box with 22 actions, preselected from the configuration, and the fist
// and palm_hold rows are disabled.
TEST_F(MappingTest, RowsFollowTheConfigurationWithSafetyRowsLocked) {
  write_config(R"({"gesture_mappings": {"pinch": "right_click"}})");
  make_app();
  QTest::mouseClick(button("gesture_mappings"), Qt::LeftButton);
  auto* window = app->root()->findChild<MappingWindow*>("mapping_window");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Gesture mappings");
  EXPECT_EQ(window->status(), "Protected safety gestures cannot be changed.");
  QComboBox* pinch = window->choice("pinch");
  ASSERT_EQ(pinch->count(), 22);
  EXPECT_EQ(pinch->itemText(0), "browser_back");
  EXPECT_EQ(pinch->itemText(21), "volume_up");
  EXPECT_EQ(pinch->currentText(), "right_click");
  EXPECT_EQ(window->choice("index_up")->currentText(), "move_cursor");
  for (const char* gesture : {"fist", "palm_hold"}) EXPECT_FALSE(window->choice(gesture)->isEnabled()) << gesture;
  EXPECT_TRUE(window->choice("open_palm")->isEnabled());
}

TEST_F(MappingTest, SaveActsFromTheNextFrameAndResetRestores) {
  DarrowinApp& a = make_app();
  // Each call opens a new window, and windows do not share their state.
  MappingWindow* window = a.open_mapping_settings();
  MappingWindow* other = a.open_mapping_settings();
  ASSERT_NE(window, other);
  window->choice("pinch")->setCurrentText("emergency_stop");
  QTest::mouseClick(window->save_button, Qt::LeftButton);
  EXPECT_EQ(window->status(), "Gesture mappings saved.");
  EXPECT_EQ(load_config(dir / "config.json")["gesture_mappings"]["pinch"], "emergency_stop");
  EXPECT_EQ(other->choice("pinch")->currentText(), "left_click");  // windows do not refresh each other

  // The next stable pinch stops control, Disabled as it is.
  const LandmarkSeq pinch = reference_hand("pinch_hagrid_ok.jpg");
  ASSERT_EQ(recognize_gesture(pinch, a.pipeline().thresholds), Gesture::PINCH);
  // Four frames in a row match the default stability count of 4, so the last one triggers the
  // mapped emergency stop even though control is Disabled.
  for (int i = 0; i < 4; ++i) a.pipeline()._handle_landmarks(&pinch);
  EXPECT_EQ(a.pipeline().status_text, "Emergency stopped");

  // Reset restores both the combo box and the stored mappings.
  QTest::mouseClick(window->reset_button, Qt::LeftButton);
  EXPECT_EQ(window->status(), "Gesture mappings reset to defaults.");
  EXPECT_EQ(window->choice("pinch")->currentText(), "left_click");
  EXPECT_EQ(load_config(dir / "config.json")["gesture_mappings"], DEFAULT_CONFIG["gesture_mappings"]);
}

TEST_F(MappingTest, SaveFailuresShowInTheStatusLine) {
  DarrowinApp& a = make_app();
  MappingWindow* window = a.open_mapping_settings();
  window->choice("fist")->setEnabled(true);  // as if the lock were bypassed
  window->choice("fist")->setCurrentText("left_click");
  QTest::mouseClick(window->save_button, Qt::LeftButton);
  // Save checks the protected gestures itself, so bypassing the disabled combo box still fails
  // validation.
  EXPECT_EQ(window->status(), "Validation error: Protected gesture fist must remain mapped to pause_control");

  window->choice("fist")->setCurrentText("pause_control");
  // A directory in place of config.json makes the write fail.
  fs::remove(dir / "config.json");
  fs::create_directory(dir / "config.json");
  QTest::mouseClick(window->save_button, Qt::LeftButton);
  EXPECT_EQ(window->status(), "Could not save gesture mappings.");
  // The window stays open after a failed save.
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace darrowin
