#include "darrowin/vision/hand_drawing.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <optional>

namespace darrowin {
namespace {

// Far beyond any image, yet safe to convert to int and for OpenCV's line clipping.
constexpr double COORDINATE_LIMIT = 1 << 24;

std::optional<cv::Point> to_pixel(const Landmark& l, int width, int height) {
  const double x = l.x * width, y = l.y * height;
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  // nearbyint rounds half to even in the default rounding mode.
  const double rx = std::clamp(std::nearbyint(x), -COORDINATE_LIMIT, COORDINATE_LIMIT);
  const double ry = std::clamp(std::nearbyint(y), -COORDINATE_LIMIT, COORDINATE_LIMIT);
  return cv::Point(static_cast<int>(rx), static_cast<int>(ry));
}

}  // namespace

void _draw_task_landmarks(cv::Mat& image, const LandmarkSeq& landmarks, std::span<const HandConnection> connections) {
  const int height = image.rows, width = image.cols;
  // A small fixed buffer: no allocation per frame for the usual 21 points.
  std::array<std::optional<cv::Point>, HAND_LANDMARK_COUNT> fixed;
  std::vector<std::optional<cv::Point>> spill;
  std::span<std::optional<cv::Point>> points(fixed.data(), landmarks.size());
  if (landmarks.size() > fixed.size()) {
    spill.resize(landmarks.size());
    points = spill;
  }
  for (std::size_t i = 0; i < landmarks.size(); ++i) points[i] = to_pixel(landmarks[i], width, height);

  const auto count = static_cast<long long>(landmarks.size());
  for (const auto& c : connections) {
    if (c.start < 0 || c.end < 0 || c.start >= count || c.end >= count) continue;
    const auto& a = points[static_cast<std::size_t>(c.start)];
    const auto& b = points[static_cast<std::size_t>(c.end)];
    if (a && b) cv::line(image, *a, *b, CONNECTION_COLOR, CONNECTION_THICKNESS);
  }
  for (const auto& p : points) {
    if (p) cv::circle(image, *p, LANDMARK_RADIUS, LANDMARK_COLOR, cv::FILLED);
  }
}

}  // namespace darrowin
