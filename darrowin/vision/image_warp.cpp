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
  cv::Mat out(size, size, CV_32FC3, tensor.data());  // a view of the buffer: no copy
  scratch.convertTo(out, CV_32F);
}

}  // namespace darrowin
