/*
 * Opens either a webcam device or a video file as an OpenCV capture and reads frames from it.
 * start picks the source from video_file, closing any open capture first; the open helpers build a
 * fresh capture and store it only after it opened, so _capture is set exactly from a successful
 * start until stop. read turns every failure, OpenCV exceptions included, into std::runtime_error,
 * and rewinds a file source at its end.
 */
#include "darrowin/vision/camera.h"

#include <opencv2/videoio.hpp>

#include "darrowin/logging_setup.h"

namespace darrowin {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("darrowin.camera"); }

constexpr const char* ACCESS_MESSAGE =
    "Tavrix could not access the camera. Check that a webcam is connected, camera permission is allowed, and no "
    "other app is using it.";

// Some OpenCV back-ends throw where others report "not opened"; treat both alike.
bool try_open(cv::VideoCapture& capture, int index, int api) {
  try {
    return capture.open(index, api) && capture.isOpened();
  } catch (const cv::Exception&) {
    return false;
  }
}

bool try_open(cv::VideoCapture& capture, const std::string& file) {
  try {
    return capture.open(file, cv::CAP_ANY) && capture.isOpened();
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace

Camera::Camera(int index_, int width_, int height_) : index(index_), width(width_), height(height_) {}

Camera Camera::from_video_file(const std::filesystem::path& path, int width_, int height_) {
  // The index is never used for a file source, because start checks video_file first.
  Camera camera(0, width_, height_);
  camera.video_file = path;
  return camera;
}

// Defined here rather than in the header because VideoCapture is only forward-declared there, and
// unique_ptr needs the complete type to destroy it.
Camera::~Camera() = default;
Camera::Camera(Camera&&) noexcept = default;
Camera& Camera::operator=(Camera&&) noexcept = default;

void Camera::start() {
  // Restarting an open camera releases the old capture before a new one is built.
  if (_capture) stop();
  if (video_file) {
    _open_video_file();
  } else {
    _open_device();
  }
}

void Camera::_open_device() {
  logger()->info("Opening camera index {}", index);
  auto capture = std::make_unique<cv::VideoCapture>();
  bool opened = false;
#ifdef _WIN32
  // On Windows DirectShow is tried first, then OpenCV's default backend.
  opened = try_open(*capture, index, cv::CAP_DSHOW);
  if (!opened) {
    logger()->warn("Camera index {} could not be opened with DirectShow; trying default backend", index);
    // Released before the retry so the same capture object can be opened again.
    capture->release();
    opened = try_open(*capture, index, cv::CAP_ANY);
  }
#else
  opened = try_open(*capture, index, cv::CAP_ANY);
#endif
  // The size is only a request: the device may deliver another one.
  capture->set(cv::CAP_PROP_FRAME_WIDTH, width);
  capture->set(cv::CAP_PROP_FRAME_HEIGHT, height);
  // On failure the new capture is dropped, and _capture stays empty because start already stopped
  // the old one, so is_open reports false.
  if (!opened || !capture->isOpened()) {
    capture->release();
    logger()->warn("Camera index {} could not be opened", index);
    throw CameraAccessError(ACCESS_MESSAGE);
  }
  _capture = std::move(capture);
}

void Camera::_open_video_file() {
  const std::string path = video_file->string();
  logger()->info("Opening video file {}", path);
  auto capture = std::make_unique<cv::VideoCapture>();
  if (!try_open(*capture, path)) {
    capture->release();
    logger()->warn("Video file {} could not be opened", path);
    throw CameraAccessError("Tavrix could not open the video file " + path + ".");
  }
  _capture = std::move(capture);
}

cv::Mat Camera::read() {
  // Calling read before start, or after stop, throws here.
  if (!_capture) throw std::runtime_error("Camera has not been started");
  cv::Mat frame;
  bool ok = false;
  try {
    ok = _capture->read(frame);
    // Only a file source rewinds; a device failure goes straight to the error, and a failed rewind
    // or re-read leaves ok false.
    if (!ok && video_file) {
      // End of the file: play it again from the start.
      ok = _capture->set(cv::CAP_PROP_POS_FRAMES, 0) && _capture->read(frame);
    }
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) {
    logger()->warn("Camera frame read failed");
    throw std::runtime_error("Camera stopped sending frames. Try restarting the camera.");
  }
  // A read can report success and still deliver an empty Mat, so that case is checked separately.
  if (frame.empty()) {
    logger()->warn("Camera returned an empty frame");
    throw std::runtime_error("Camera returned an empty frame. Try restarting the camera.");
  }
  return frame;
}

void Camera::stop() {
  // A repeated stop returns here.
  if (!_capture) return;
  logger()->info("Closing camera");
  _capture->release();
  _capture.reset();
}

}  // namespace darrowin
