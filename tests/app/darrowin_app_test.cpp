/*
 * Exercises the main application object through the shared AppTest fixture: make_app builds it
 * against a fresh configuration folder, and the fixture's dialogs recorder keeps the dialogs it is
 * handed, so tests can assert on their kind, title and message. Tests drive the app by clicking
 * named buttons, sending hotkeys or calling its methods directly, and then read labels, camera
 * text and pipeline metrics. The runtime options video_file, model_path and make_injector are set
 * before make_app to force each camera startup failure. The last two tests check preview scaling
 * and hotkey pattern parsing on their own, with no app.
 */
#include "app/darrowin_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/key_pattern.h"
#include "app/preview.h"
#include "darrowin/errors.h"
#include "darrowin/input/recording_injector.h"
#include "app_fixture.h"

namespace darrowin {
namespace {

namespace fs = std::filesystem;
using tavrix_test::AppTest;

TEST_F(AppTest, StartsWithTheWindowAndTextsInPlace) {
  DarrowinApp& a = make_app();
  EXPECT_EQ(a.root()->windowTitle(), "Tavrix 0.1.0-rc.1");
  EXPECT_EQ(a.root()->minimumSize(), QSize(860, 640));
  EXPECT_EQ(label("camera_text"), "Camera stopped");
  EXPECT_EQ(label("status_text"), "Disabled");
  EXPECT_EQ(label("gesture_text"), "no_hand");
  EXPECT_EQ(label("calibration_text"), "Calibration: not started");
  // Enable stays greyed out while no camera runs; once the camera is running it becomes clickable.
  EXPECT_FALSE(a.enable_button()->isEnabled());
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_TRUE(fs::exists(dir / "config.json"));  // a first start writes the defaults
  EXPECT_FALSE(a.pipeline().config["diagnostics"]["debug_logging_enabled"].get<bool>());
}

// The file is cut off in the middle of an object, so parsing fails; the app must still start on
// defaults, show exactly one error dialog and move the bad file aside.
TEST_F(AppTest, BrokenConfigurationWarnsBeforeTheLoopAndUsesDefaults) {
  write_config("{\"camera_index\": ");
  DarrowinApp& a = make_app();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, "error");
  EXPECT_EQ(dialogs.shown[0].title, "Configuration warning");
  // rfind(prefix, 0) == 0 is a starts-with test, because rfind may only match at position 0.
  EXPECT_EQ(dialogs.shown[0].message.rfind("Darrowin found an invalid config file and started with safe defaults instead.\n\n", 0), 0u);
  EXPECT_NE(dialogs.shown[0].message.find("\n\nLocal log: " + a.log_path().string()), std::string::npos);
  EXPECT_EQ(a.camera_text(), "Configuration warning");
  // The broken file contributes nothing, so camera_index falls back to its default of 0.
  EXPECT_EQ(a.pipeline().config["camera_index"], 0);
  bool backed_up = false;
  // Only the config.json.invalid- prefix of the moved file's name is checked, so any suffix
  // passes.
  for (const auto& entry : fs::directory_iterator(dir)) backed_up |= entry.path().filename().string().rfind("config.json.invalid-", 0) == 0;
  EXPECT_TRUE(backed_up);
}

// Each make_app reads options.debug: false hides a stored true, and true sets the flag even when
// the file holds only {}.
TEST_F(AppTest, DebugFlagOverridesTheStoredOneInMemoryOnly) {
  write_config(R"({"diagnostics": {"debug_logging_enabled": true}})");
  options.debug = false;
  EXPECT_FALSE(make_app().pipeline().config["diagnostics"]["debug_logging_enabled"].get<bool>());
  // The first app is dropped before the second is built, so only one instance is live at a time.
  app.reset();
  options.debug = true;
  write_config("{}");
  EXPECT_TRUE(make_app().pipeline().config["diagnostics"]["debug_logging_enabled"].get<bool>());
}

TEST_F(AppTest, ButtonsDriveTheSafetyState) {
  DarrowinApp& a = make_app();
  a.enable_control();  // the camera is not running
  EXPECT_EQ(a.camera_text(), "Start camera before enabling gesture control");
  EXPECT_EQ(label("status_text"), "Disabled");
  // Emergency stop works even while Disabled, is counted once and runs no action.
  QTest::mouseClick(button("emergency_stop"), Qt::LeftButton);
  EXPECT_EQ(label("status_text"), "Emergency stopped");
  EXPECT_EQ(a.pipeline().metrics.emergency_stop_count, 1);
  EXPECT_EQ(a.pipeline().metrics.actions_executed, 0);
  // Pause after an emergency stop does not change the status, so the emergency state is not
  // replaced by Paused.
  QTest::mouseClick(button("pause_control"), Qt::LeftButton);
  EXPECT_EQ(label("status_text"), "Emergency stopped");
}

TEST_F(AppTest, HotkeysActOnTheMainWindow) {
  // Every hotkey is given in the angle-bracket notation that the KeyPattern test below checks.
  write_config(R"({"hotkeys": {"enable": "<Control-Alt-g>", "pause": "<Control-Shift-F5>", "escape": "<Escape>"}})");
  DarrowinApp& a = make_app();
  QWidget* w = a.root();
  w->show();
  w->activateWindow();
  // Shortcuts only receive key events once the window is active, so the test waits for activation
  // before pressing keys.
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  QTest::keyClick(w, Qt::Key_G, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(a.camera_text(), "Start camera before enabling gesture control");

  // The safety state is forced to ENABLED, because enabling through the UI needs a running camera
  // and the pause hotkey needs something to pause.
  a.pipeline().safety->status = SafetyStatus::ENABLED;
  QTest::keyClick(w, Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(label("status_text"), "Paused");

  // A QPointer turns null when its widget is deleted, which is how the test sees Escape close and
  // destroy the window.
  QPointer<QWidget> root = w;
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return root.isNull(); }, 2000));
}

// An unknown modifier makes construction throw ValueError, and the message names both the hotkey's
// role and the bad pattern.
TEST_F(AppTest, UnreadableHotkeyPatternFailsConstruction) {
  write_config(R"({"hotkeys": {"enable": "<Hyper-g>", "pause": "<Control-Alt-p>", "escape": "<Escape>"}})");
  try {
    make_app();
    FAIL() << "constructed with an unreadable hotkey";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("enable"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("<Hyper-g>"), std::string::npos) << e.what();
  }
}

TEST_F(AppTest, CameraThatCannotBeOpened) {
  // Pointing the runtime at a video file that does not exist makes opening the camera fail.
  options.runtime.video_file = dir / "missing.avi";
  DarrowinApp& a = make_app();
  start_camera();
  EXPECT_EQ(a.camera_text(), "Camera access failed");
  EXPECT_EQ(a.pipeline().metrics.camera_error_count, 1);
  // The tracker is never reached, so only the camera error counter moves.
  EXPECT_EQ(a.pipeline().metrics.tracker_error_count, 0);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Camera access failed");
  EXPECT_NE(dialogs.shown[0].message.find("Local log: "), std::string::npos);
  EXPECT_FALSE(a.running());
  EXPECT_FALSE(a.enable_button()->isEnabled());
}

TEST_F(AppTest, MissingHandModel) {
  // A missing model makes tracker startup fail, which is reported as "Startup failed", and the
  // camera is released again.
  options.runtime.model_path = dir / "no_model.task";
  DarrowinApp& a = make_app();
  start_camera();
  EXPECT_EQ(a.camera_text(), "Startup failed");
  EXPECT_EQ(a.pipeline().metrics.tracker_error_count, 1);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].message.rfind("Tavrix could not start the camera or hand tracker. Check that camera "
                                           "permission is allowed and the application is installed correctly.",
                                           0),
            0u);
  EXPECT_EQ(a.camera(), nullptr);
}

TEST_F(AppTest, MissingInjectorIsAMissingComponent) {
  // The injector factory throws InjectorUnavailableError, which the app reports as a missing
  // runtime component called input synthesis.
  options.runtime.make_injector = [] () -> std::shared_ptr<InputInjector> { throw InjectorUnavailableError("no display"); };
  make_app();
  start_camera();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].message.rfind("Tavrix is missing a required runtime component: input synthesis. Install "
                                           "from a repaired package or reinstall the application.",
                                           0),
            0u);
}

TEST_F(AppTest, RunningCameraFeedsThePipelineAndThePreview) {
  DarrowinApp& a = make_app();
  // The window size fixes the preview area, and the preview must stay at most 960 pixels wide
  // whatever the area.
  a.root()->resize(1040, 780);
  start_camera();
  ASSERT_TRUE(a.running());
  EXPECT_EQ(a.camera_text(), "Camera running - control disabled until enabled");
  EXPECT_TRUE(a.enable_button()->isEnabled());
  Camera* camera = a.camera();
  a.start_camera();  // already running: nothing happens
  EXPECT_EQ(a.camera(), camera);
  // Frames are handled off the UI thread, so the test polls for up to 30 seconds until three
  // frames with a hand have gone through before it checks the preview.
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.pipeline().metrics.hand_detected_frames >= 3; }, 30000));
  EXPECT_FALSE(a.preview()->pixmap().isNull());
  EXPECT_LE(a.preview()->pixmap().width(), 960);

  // With the camera running, the Enable button does move the status to Enabled.
  QTest::mouseClick(a.enable_button(), Qt::LeftButton);
  EXPECT_EQ(label("status_text"), "Enabled");
}

TEST_F(AppTest, FrameLoopFailuresStopTheRuntime) {
  DarrowinApp& a = make_app();
  start_camera();
  ASSERT_TRUE(a.running());
  a.tracker()->close();  // the next frame cannot be processed
  // The frame loop finds the failure on its own, so the test polls until running() turns false.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.running(); }, 5000));
  EXPECT_EQ(a.camera_text(), "Hand tracker stopped");
  EXPECT_EQ(a.pipeline().metrics.tracker_error_count, 1);
  // A tracker failure also drops the pipeline's controller.
  EXPECT_EQ(a.pipeline().controller, nullptr);

  // The recorded dialogs are cleared so that the second failure's single dialog can be counted on
  // its own.
  dialogs.shown.clear();
  // The runtime can be started again after a failure.
  start_camera();
  ASSERT_TRUE(a.running());
  a.camera()->stop();  // the next read fails
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.running(); }, 5000));
  EXPECT_EQ(a.camera_text(), "Camera stopped");
  EXPECT_EQ(a.pipeline().metrics.camera_error_count, 1);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Camera stopped");
  EXPECT_FALSE(a.enable_button()->isEnabled());
}

// guarded wraps a callback so that an exception escaping from it stops the runtime and opens the
// details window instead of propagating to the caller.
TEST_F(AppTest, EscapingCallbackErrorsOpenTheDetailsWindow) {
  DarrowinApp& a = make_app();
  start_camera();
  // guarded returns a callable, and the trailing () calls it at once.
  a.guarded([] { throw std::runtime_error("mapping save failed"); })();
  EXPECT_FALSE(a.running());
  EXPECT_EQ(a.camera_text(), "Camera stopped");
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, "details");
  EXPECT_EQ(dialogs.shown[0].title, "Tavrix stopped an unsafe operation");
  EXPECT_NE(dialogs.shown[0].details.find("mapping save failed"), std::string::npos);
  // The details window copies its whole text, read-only as it is.
  auto* window = a.root()->findChild<QWidget*>("details_window");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->findChild<QPlainTextEdit*>("details")->isReadOnly());
  // The clipboard is first given other text so that the copy can be seen to replace it.
  QApplication::clipboard()->setText("something else");
  QTest::mouseClick(window->findChild<QPushButton*>("copy_details"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), dialogs.shown[0].details);
  EXPECT_TRUE(a.root()->findChild<QPushButton*>("start_camera")->isEnabled());  // the window stays usable
}

// From another thread, _run_on_ui_thread queues work to run later, in order, on the UI thread, and
// an exception from one callback does not stop the ones after it.
TEST_F(AppTest, UiQueueRunsHandOversInOrderOnTheUiThread) {
  DarrowinApp& a = make_app();
  std::vector<int> ran;
  std::thread::id where;
  std::thread worker([&] {
    a._run_on_ui_thread([&] { ran.push_back(1); where = std::this_thread::get_id(); });
    a._run_on_ui_thread([] { throw std::runtime_error("lost callback"); });
    a._run_on_ui_thread([&] { ran.push_back(2); });
  });
  worker.join();
  // Nothing has run yet, because queued work waits for the event loop, which qWaitFor then spins.
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 2; }, 2000));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // The queued work ran on the test's own thread, which is the UI thread.
  EXPECT_EQ(where, std::this_thread::get_id());
  bool now = false;
  a._run_on_ui_thread([&] { now = true; });  // on the UI thread it runs at once
  EXPECT_TRUE(now);
}

// shutdown stops the runtime and drops the camera, and the root window is deleted afterwards, so
// the test waits on the QPointer.
TEST_F(AppTest, ShutdownTearsEverythingDown) {
  DarrowinApp& a = make_app();
  start_camera();
  QPointer<QWidget> root = a.root();
  a.shutdown();
  EXPECT_FALSE(a.running());
  EXPECT_EQ(a.camera(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return root.isNull(); }, 2000));
}

// preview_size fits the frame into the area while keeping its aspect ratio, never enlarges it, and
// raises small results to a floor: 960x540 into 700x400 scales by 700/960, giving a height of
// 393.75, which becomes 394; 300x200 and 500x300 both fall below the floor and come out 360 high,
// at 640 and 480 wide.
TEST(Preview, ScalesDownToTheAreaWithAFloor) {
  struct Case { QSize frame, area, shown; };
  for (const Case c : {Case{{960, 540}, {700, 400}, {700, 394}}, Case{{960, 540}, {300, 200}, {640, 360}},
                       Case{{960, 540}, {1200, 800}, {960, 540}}, Case{{640, 480}, {500, 300}, {480, 360}}}) {
    EXPECT_EQ(preview_size(c.frame, c.area), c.shown) << c.area.width() << "x" << c.area.height();
  }
  cv::Mat frame(540, 960, CV_8UC3, cv::Scalar(255, 0, 0)), scratch;  // pure blue in BGR
  const QImage image = preview_image(frame, {700, 400}, scratch);
  EXPECT_EQ(image.size(), QSize(700, 394));
  // preview_image converts from BGR to RGB, so pure blue reads as QColor(0, 0, 255).
  EXPECT_EQ(image.pixelColor(10, 10), QColor(0, 0, 255));
  cv::Mat marked(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
  marked.at<cv::Vec3b>(0, 0) = {9, 9, 9};
  // true mirrors the image horizontally, so the pixel marked at column 0 of a 2-wide image ends up
  // at column 1.
  EXPECT_EQ(display_frame(marked, true).at<cv::Vec3b>(0, 1), cv::Vec3b(9, 9, 9));
  // false returns the same pixel buffer, with no copy.
  EXPECT_EQ(display_frame(marked, false).data, marked.data);
}

// A pattern is an angle-bracketed list of modifiers joined by hyphens, followed by a key name: an
// uppercase letter adds Shift, a KeyPress- prefix adds nothing, and Super maps to Meta.
TEST(KeyPattern, ReadsToolkitNotation) {
  struct Case { const char* pattern; QKeySequence sequence; };
  for (const Case& c : {Case{"<Control-Alt-g>", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_G)},
                       Case{"<Escape>", QKeySequence(Qt::Key_Escape)},
                       Case{"<Control-G>", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G)},
                       Case{"<KeyPress-F5>", QKeySequence(Qt::Key_F5)},
                       Case{"<Super-Shift-Left>", QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_Left)},
                       Case{"<Alt-space>", QKeySequence(Qt::ALT | Qt::Key_Space)}}) {
    EXPECT_EQ(parse_key_pattern(c.pattern), c.sequence) << c.pattern;
  }
  // These are, in order: empty, no brackets, empty brackets, a modifier with no key, an unknown
  // modifier, an unknown key name and a function key that is out of range.
  for (const char* bad : {"", "Control-g", "<>", "<Control->", "<Hyper-g>", "<Control-Alt-nosuchkey>", "<F99>"})
    EXPECT_THROW(parse_key_pattern(bad), ValueError) << bad;
}

}  // namespace
}  // namespace darrowin
