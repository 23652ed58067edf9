#pragma once
// Model inputs cut out of a BGR frame: a square region (centre, side, rotation, in
// pixels) resampled bilinearly on the 8-bit image, then written as floats straight into
// the model's input buffer, still BGR and 0..255: the models' first convolutions were
// folded to take that (TfliteModel::fold_input_transform), so no swap or scaling pass.
#include <opencv2/core.hpp>

#include <span>

namespace darrowin {

struct SquareRegion {
  double x_center = 0.0;  // pixels
  double y_center = 0.0;
  double side = 0.0;
  double rotation = 0.0;  // radians, clockwise in y-down coordinates
};

// Tensor pixel (u, v) of a size x size output samples the frame at
// C + R(r) ((u/size - 0.5) side, (v/size - 0.5) side): the region's corners land on
// the tensor's corners. `border` is cv::BORDER_CONSTANT (zero) or cv::BORDER_REPLICATE.
// `scratch` holds the 8-bit intermediate between calls, so steady use allocates nothing.
void warp_to_tensor(const cv::Mat& bgr, const SquareRegion& region, int size, int border, cv::Mat& scratch,
                    std::span<float> tensor);

}  // namespace darrowin
