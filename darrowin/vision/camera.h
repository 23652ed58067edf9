#pragma once
// Webcam capture through OpenCV's VideoCapture: one BGR frame per read. A video file
// can stand in for the webcam through the same interface (it loops at its end), so
// the capture path runs in tests and tools on machines without a camera.
#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace cv {
class VideoCapture;
}

namespace darrowin {

// The selected camera (or video file) cannot be opened.
class CameraAccessError : public std::runtime_error {
 public:
  explicit CameraAccessError(const std::string& message) : std::runtime_error(message) {}
};

class Camera {
 public:
  // A webcam by OpenCV's device index, asking for width x height frames.
  explicit Camera(int index = 0, int width = 960, int height = 540);
  // A video file played as a camera, from its first frame again after its last.
  static Camera from_video_file(const std::filesystem::path& path, int width = 960, int height = 540);

  ~Camera();
  Camera(Camera&&) noexcept;
  Camera& operator=(Camera&&) noexcept;

  // Opens the device; throws CameraAccessError when it cannot be opened. A camera
  // already open is closed first.
  void start();
  // The next BGR frame (in the size the device delivers); throws std::runtime_error
  // when the camera is not started or no frame can be had.
  cv::Mat read();
  // Releases the device; safe at any time and more than once.
  void stop();

  bool is_open() const { return _capture != nullptr; }

  int index = 0;
  int width = 960;
  int height = 540;
  std::optional<std::filesystem::path> video_file;  // set: read this file instead of a device

 private:
  void _open_device();
  void _open_video_file();

  std::unique_ptr<cv::VideoCapture> _capture;  // present from a successful start until stop
};

}  // namespace darrowin
