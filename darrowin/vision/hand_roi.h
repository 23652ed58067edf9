#pragma once
// The geometry between the two models: undoing the palm letterbox, the rotated square
// hand region cut out for the landmark model, and projecting landmarks back to the
// image. Rotations are radians, positive clockwise in y-down image coordinates; the
// same R(r) = [[cos r, -sin r], [sin r, cos r]] serves the crop and the projection.
#include <span>

#include "darrowin/gestures.h"
#include "darrowin/vision/palm_decoder.h"

namespace darrowin {

inline constexpr int LANDMARK_INPUT_SIZE = 224;
inline constexpr double ROI_SCALE = 2.6;
inline constexpr double ROI_SHIFT_Y = -0.5;
inline constexpr double LANDMARK_NORMALIZE_Z = 0.4;

// Padding of the palm letterbox, as fractions of the square tensor on each side.
struct Letterbox {
  double pad_x = 0.0;  // left and right
  double pad_y = 0.0;  // top and bottom
};

// The symmetric padding that fits a width x height image into a square.
Letterbox letterbox_for(int width, int height);

// Maps a detection from tensor-normalized to image-normalized coordinates.
void remove_letterbox(PalmDetection& detection, const Letterbox& letterbox);

// A rotated rectangle, centre and size normalized to the image.
struct HandRoi {
  double x_center = 0.0;
  double y_center = 0.0;
  double width = 0.0;
  double height = 0.0;
  double rotation = 0.0;
};

// a - 2 pi floor((a + pi) / (2 pi)), in [-pi, pi).
double normalize_radians(double angle);

// The landmark model's region for an image-normalized palm detection: rotated so the
// wrist-to-middle-knuckle direction points up, shifted half a box towards the fingers,
// squared on the long side (in pixels) and scaled by 2.6.
HandRoi hand_roi_from_palm(const PalmDetection& detection, int image_width, int image_height);

// Converts the landmark model's 21 (x, y, z) crop-pixel outputs into image-normalized
// landmarks through `roi`; `out` is resized to 21.
void project_landmarks(std::span<const float> raw, const HandRoi& roi, LandmarkSeq& out);

}  // namespace darrowin
