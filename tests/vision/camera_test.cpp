// Camera capture without a webcam: the same interface over a video file, an index with
// no device behind it, and the start/read/stop contract with its log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <opencv2/core.hpp>

#include "darrowin/logging_setup.h"
#include "darrowin/vision/camera.h"
#include "vision_test_support.h"

namespace darrowin {
namespace {

using ::testing::ElementsAre;
using namespace darrowin::test_support;

// Collects the camera logger's lines ("LEVEL message") while alive.
class CameraLog {
 public:
  // The ring buffer keeps the last 64 formatted lines, and the sink joins the shared named logger,
  // so it sees lines from every Camera while this object lives.
  CameraLog() : _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), _logger(get_logger("darrowin.camera")) {
    // "%l %v" yields "info Opening camera index 97", the form the tests compare against.
    _sink->set_pattern("%l %v");
    _logger->sinks().push_back(_sink);
  }
  // Detaches the sink, so later lines don't pile into it and each CameraLog starts empty.
  ~CameraLog() { std::erase(_logger->sinks(), _sink); }
  std::vector<std::string> lines() const {
    // Formatted lines end in a line break, which is stripped so they compare as plain text.
    auto lines = _sink->last_formatted();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
  std::shared_ptr<spdlog::logger> _logger;
};

std::filesystem::path clip() { return hands_data_dir() / "hand_poses_960x540_30fps.avi"; }

// Returns what() of a std::exception thrown by call, or "(no error)" if call returns normally.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Camera, VideoFileGivesBgrFramesAndLoops) {
  Camera camera = Camera::from_video_file(clip());
  camera.start();
  const cv::Mat first = camera.read();
  ASSERT_EQ(first.type(), CV_8UC3);
  EXPECT_EQ(first.cols, 960);
  EXPECT_EQ(first.rows, 540);
  // The first read took frame 0, so these reads use up the other 119, and the next read must wrap
  // around.
  for (int i = 1; i < 120; ++i) camera.read();  // the clip has 120 frames
  const cv::Mat again = camera.read();        // past the end: the first frame again
  // An infinity-norm difference of zero means every pixel is identical.
  EXPECT_EQ(cv::norm(first, again, cv::NORM_INF), 0.0);
  camera.stop();
}

TEST(Camera, AnIndexWithoutADeviceFailsToStart) {
  CameraLog log;
  Camera camera(97);
  EXPECT_EQ(error_of([&] { camera.start(); }),
            "Tavrix could not access the camera. Check that a webcam is connected, camera permission is allowed, "
            "and no other app is using it.");
  // A second start after the failure throws again instead of leaving a half-open camera.
  EXPECT_THROW(camera.start(), CameraAccessError);
  EXPECT_FALSE(camera.is_open());
  EXPECT_EQ(error_of([&] { camera.read(); }), "Camera has not been started");
  const auto lines = log.lines();
  // At least two lines, because more may follow the warning.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info Opening camera index 97");
  EXPECT_EQ(lines[1], "warning Camera index 97 could not be opened");
}

TEST(Camera, StopIsSafeAnyTimeAndLogsOnlyWhenOpen) {
  CameraLog log;
  Camera never;
  never.stop();
  never.stop();
  Camera camera = Camera::from_video_file(clip());
  camera.start();
  camera.read();
  camera.stop();
  camera.stop();
  EXPECT_EQ(error_of([&] { camera.read(); }), "Camera has not been started");
  // Exactly one closing line: stops on a camera that never opened, or that is already closed, log
  // nothing.
  EXPECT_THAT(log.lines(), ElementsAre("info Opening video file " + clip().string(), "info Closing camera"));
}

TEST(Camera, AMissingVideoFileIsAnAccessError) {
  Camera camera = Camera::from_video_file(hands_data_dir() / "no_such_clip.avi");
  EXPECT_THROW(camera.start(), CameraAccessError);
  EXPECT_FALSE(camera.is_open());
}

}  // namespace
}  // namespace darrowin
