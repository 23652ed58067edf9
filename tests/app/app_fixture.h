#pragma once
// A DarrowinApp on its own configuration file, the test video in place of the webcam and a
// recording injector in place of real input; dialogs are recorded, not shown.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/darrowin_app.h"
#include "darrowin/input/recording_injector.h"
#include "recording_dialogs.h"

namespace tavrix_test {

namespace fs = std::filesystem;
using namespace darrowin;

const fs::path kVideo = fs::path(TAVRIX_TESTDATA_DIR) / "hands" / "hand_poses_960x540_30fps.avi";

class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavrix-app-" + std::to_string(::getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    options.config_path = dir / "config.json";
    options.debug = false;
    options.runtime.video_file = kVideo;
    options.runtime.make_injector = [this] { return injector; };
  }
  void TearDown() override {
    app.reset();
    fs::remove_all(dir);
  }

  DarrowinApp& make_app() {
    app = std::make_unique<DarrowinApp>(options);
    return *app;
  }
  QPushButton* button(const char* name) { return app->root()->findChild<QPushButton*>(name); }
  QString label(const char* name) { return app->root()->findChild<QLabel*>(name)->text(); }
  // Presses "Start camera" and waits for the start-up to hand its result over.
  void start_camera() {
    QTest::mouseClick(button("start_camera"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->camera_starting(); }, 20000));
  }
  void write_config(const std::string& text) { std::ofstream(dir / "config.json") << text; }

  fs::path dir;
  DarrowinApp::Options options;
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>(ScreenSize{1280, 1024});
  RecordingDialogs dialogs;
  std::unique_ptr<DarrowinApp> app;
};


}  // namespace tavrix_test
