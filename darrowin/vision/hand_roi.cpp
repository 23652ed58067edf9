/*
 * Maps between image and model coordinates for the two-stage hand pipeline. letterbox_for gives
 * the padding that squares the frame for the palm model; remove_letterbox takes a detection out of
 * that padded tensor; hand_roi_from_palm turns the detection into the rotated crop for the
 * landmark model; project_landmarks maps that model's crop outputs back. hand_roi_from_palm scales
 * by image size, so it expects coordinates that remove_letterbox has already made
 * image-normalized.
 */
#include "darrowin/vision/hand_roi.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace darrowin {

Letterbox letterbox_for(int width, int height) {
  Letterbox l;
  if (width >= height) {
    // For 960x540 the image fills 0.5625 of the square's height, so pad_y = (1 - 0.5625) / 2 =
    // 0.21875 and pad_x stays 0.
    l.pad_y = (1.0 - static_cast<double>(height) / width) / 2.0;
  } else {
    l.pad_x = (1.0 - static_cast<double>(width) / height) / 2.0;
  }
  return l;
}

void remove_letterbox(PalmDetection& d, const Letterbox& l) {
  // With pad_y 0.21875, sy is 0.5625: tensor y 0.21875 maps to 0, and 0.5 stays 0.5.
  const double sx = 1.0 - 2.0 * l.pad_x;
  const double sy = 1.0 - 2.0 * l.pad_y;
  auto fx = [&](float x) { return static_cast<float>((x - l.pad_x) / sx); };
  auto fy = [&](float y) { return static_cast<float>((y - l.pad_y) / sy); };
  d.xmin = fx(d.xmin);
  d.xmax = fx(d.xmax);
  d.ymin = fy(d.ymin);
  d.ymax = fy(d.ymax);
  for (std::size_t k = 0; k < PALM_KEYPOINT_COUNT; ++k) {
    d.keypoints[2 * k] = fx(d.keypoints[2 * k]);
    d.keypoints[2 * k + 1] = fy(d.keypoints[2 * k + 1]);
  }
}

double normalize_radians(double angle) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  // 3π/2 gives floor(1.25) = 1 and becomes -π/2; π gives floor(1) = 1 and becomes -π, the closed
  // end of the range.
  return angle - two_pi * std::floor((angle + std::numbers::pi) / two_pi);
}

HandRoi hand_roi_from_palm(const PalmDetection& d, int image_width, int image_height) {
  const double W = image_width, H = image_height;
  HandRoi roi;
  roi.x_center = (static_cast<double>(d.xmin) + d.xmax) / 2.0;
  roi.y_center = (static_cast<double>(d.ymin) + d.ymax) / 2.0;
  double w = static_cast<double>(d.xmax) - d.xmin;
  double h = static_cast<double>(d.ymax) - d.ymin;

  // Rotation from the wrist (keypoint 0) to the middle finger's knuckle (keypoint 2),
  // in pixels, so that an upright hand gets 0.
  const double x0 = d.keypoints[2 * PALM_WRIST_KEYPOINT] * W;
  const double y0 = d.keypoints[2 * PALM_WRIST_KEYPOINT + 1] * H;
  const double x1 = d.keypoints[2 * PALM_MIDDLE_MCP_KEYPOINT] * W;
  const double y1 = d.keypoints[2 * PALM_MIDDLE_MCP_KEYPOINT + 1] * H;
  // y is negated because image y grows downward. A knuckle straight above the wrist gives
  // atan2(positive, 0) = π/2, so r = 0.
  const double r = normalize_radians(std::numbers::pi / 2.0 - std::atan2(-(y1 - y0), x1 - x0));
  roi.rotation = r;

  // Shift half a box height towards the fingers along the rotated y axis.
  if (r == 0.0) {
    roi.y_center += h * ROI_SHIFT_Y;
  } else {
    // The shift is computed in height units and scaled by H/W so it is expressed as a fraction of
    // the width; ROI_SHIFT_Y is negative, so at r = 0 the centre moves up towards the fingers.
    roi.x_center += (-H * h * ROI_SHIFT_Y * std::sin(r)) / W;
    roi.y_center += h * ROI_SHIFT_Y * std::cos(r);
  }
  // A 0.1 x 0.2 box in a 960x540 image is 96 x 108 px, so the long side is 108. The width becomes
  // 2.6 * 108 / 960 = 0.2925 and the height 2.6 * 108 / 540 = 0.52, a square in pixels.
  const double long_side = std::max(w * W, h * H);
  w = ROI_SCALE * long_side / W;
  h = ROI_SCALE * long_side / H;
  roi.width = w;
  roi.height = h;
  return roi;
}

void project_landmarks(std::span<const float> raw, const HandRoi& roi, LandmarkSeq& out) {
  // Reads 63 values from raw: x, y and z for each of the 21 points.
  out.resize(HAND_LANDMARK_COUNT);
  const double c = std::cos(roi.rotation), s = std::sin(roi.rotation);
  constexpr double n = LANDMARK_INPUT_SIZE;
  for (std::size_t i = 0; i < HAND_LANDMARK_COUNT; ++i) {
    // Crop pixels 0..224 become offsets from the crop centre in -0.5..0.5, which are rotated by
    // R(r) and scaled by the ROI size.
    const double dx = raw[3 * i] / n - 0.5;
    const double dy = raw[3 * i + 1] / n - 0.5;
    const double zn = raw[3 * i + 2] / n / LANDMARK_NORMALIZE_Z;
    Landmark& l = out[i];
    l.x = (c * dx - s * dy) * roi.width + roi.x_center;
    l.y = (s * dx + c * dy) * roi.height + roi.y_center;
    // z is divided by the normalisation constant and scaled by the ROI width, so depth uses the
    // same scale as x.
    l.z = zn * roi.width;
    l.visibility.reset();  // the model has no per-point visibility or presence outputs
    l.presence.reset();
  }
}

}  // namespace darrowin
