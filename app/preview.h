#pragma once
// Frames for the preview area: display orientation, scaling to the area, conversion to a QImage.
#include <QImage>
#include <QSize>
#include <opencv2/core.hpp>

namespace darrowin {

// `frame` itself when not mirrored; otherwise a new frame flipped around its vertical axis.
cv::Mat display_frame(const cv::Mat& frame, bool mirrored);

// The size a frame is shown at in an area of `area` pixels: scaled down (never up) to fit
// limits of at least 640 x 360, each side rounded half to even.
QSize preview_size(QSize frame, QSize area);

// The BGR `frame` as an RGB image of preview_size(frame, area). `scratch` holds the
// converted pixels between calls so the steady state reuses its buffers.
QImage preview_image(const cv::Mat& frame, QSize area, cv::Mat& scratch);

}  // namespace darrowin
