/*
 * Prepares camera frames for the on-screen preview. display_frame optionally mirrors a frame
 * horizontally. preview_size fits it into the display area by downscaling only, and preview_image
 * converts the result from BGR to RGB into a caller-owned buffer that it wraps as a QImage.
 */
#include "app/preview.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace darrowin {

cv::Mat display_frame(const cv::Mat& frame, bool mirrored) {
  // The unmirrored frame is returned as the same Mat header, so it shares the caller's pixels.
  if (!mirrored) return frame;
  cv::Mat flipped;
  cv::flip(frame, flipped, 1);
  return flipped;
}

QSize preview_size(QSize frame, QSize area) {
  // The area is treated as at least 640x360. For example, a 1920x1080 frame in an 800x600 area
  // gets min(0.4167, 0.556, 1) = 0.4167, which gives 800x450.
  const double max_w = std::max(area.width(), 640);
  const double max_h = std::max(area.height(), 360);
  const double scale = std::min({max_w / frame.width(), max_h / frame.height(), 1.0});
  // A scale of 1 or more means the frame already fits, and it is never enlarged.
  if (scale >= 1.0) return frame;
  return QSize(static_cast<int>(std::nearbyint(frame.width() * scale)),
               static_cast<int>(std::nearbyint(frame.height() * scale)));
}

QImage preview_image(const cv::Mat& frame, QSize area, cv::Mat& scratch) {
  const QSize size = preview_size(QSize(frame.cols, frame.rows), area);
  if (size.width() != frame.cols || size.height() != frame.rows) {
    // Scale first: converting the smaller image is cheaper.
    cv::Mat scaled;
    cv::resize(frame, scaled, cv::Size(size.width(), size.height()));
    cv::cvtColor(scaled, scratch, cv::COLOR_BGR2RGB);
  } else {
    cv::cvtColor(frame, scratch, cv::COLOR_BGR2RGB);
  }
  // QImage wraps the pixels without copying; the caller's pixmap conversion copies them once.
  return QImage(scratch.data, scratch.cols, scratch.rows, static_cast<qsizetype>(scratch.step), QImage::Format_RGB888);
}

}  // namespace darrowin
