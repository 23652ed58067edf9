#include "darrowin/vision/image_warp.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>

namespace darrowin {

void warp_to_tensor(const cv::Mat& bgr, const SquareRegion& region, int size, int border, cv::Mat& scratch,
                    std::span<float> tensor) {
  if (tensor.size() < static_cast<std::size_t>(size) * size * 3) throw std::logic_error("tensor buffer too small");
  const double k = region.side / size;
  const double c = std::cos(region.rotation), s = std::sin(region.rotation);
  // Destination-to-source map of the formula above (OpenCV puts pixel centres on integers).
  const cv::Matx23d to_source(c * k, -s * k, region.x_center - 0.5 * region.side * c + 0.5 * region.side * s,
                              s * k, c * k, region.y_center - 0.5 * region.side * s - 0.5 * region.side * c);
  scratch.create(size, size, CV_8UC3);
  cv::warpAffine(bgr, scratch, to_source, scratch.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, border,
                 cv::Scalar::all(0));
  // Channel swap and scaling in one pass over the small tensor rather than a colour
  // conversion of the whole frame.
  const std::uint8_t* p = scratch.ptr<std::uint8_t>();
  float* out = tensor.data();
  constexpr float inv255 = 1.0f / 255.0f;
  const std::size_t pixels = static_cast<std::size_t>(size) * size;
  for (std::size_t i = 0; i < pixels; ++i) {
    out[3 * i] = p[3 * i + 2] * inv255;
    out[3 * i + 1] = p[3 * i + 1] * inv255;
    out[3 * i + 2] = p[3 * i] * inv255;
  }
}

}  // namespace darrowin
