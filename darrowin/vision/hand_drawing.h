#pragma once
// The preview drawing of a found hand: the skeleton in green, the points in orange.
#include <opencv2/core.hpp>

#include <array>
#include <span>

#include "darrowin/gestures.h"

namespace darrowin {

struct HandConnection {
  int start = 0;
  int end = 0;
};

// The 21-point hand skeleton: palm, then thumb, index, middle, ring and pinky.
inline constexpr std::array<HandConnection, 21> HAND_CONNECTIONS = {{
    {0, 1}, {0, 5}, {9, 13}, {13, 17}, {5, 9}, {0, 17},  // palm
    {1, 2}, {2, 3}, {3, 4},                              // thumb
    {5, 6}, {6, 7}, {7, 8},                              // index
    {9, 10}, {10, 11}, {11, 12},                         // middle
    {13, 14}, {14, 15}, {15, 16},                        // ring
    {17, 18}, {18, 19}, {19, 20},                        // pinky
}};

inline const cv::Scalar CONNECTION_COLOR{80, 200, 120};  // BGR: a green
inline const cv::Scalar LANDMARK_COLOR{40, 120, 255};    // BGR: an orange
inline constexpr int CONNECTION_THICKNESS = 2;
inline constexpr int LANDMARK_RADIUS = 4;

// Draws `landmarks` on the BGR `image`: each point at (x * width, y * height) rounded
// half to even; each connection whose two indices are both below the point count as a
// line; then every point as a filled circle over the lines. Points off the image are
// clipped by the drawing; a point with a non-finite coordinate is not drawn, nor are
// its connections.
void _draw_task_landmarks(cv::Mat& image, const LandmarkSeq& landmarks,
                          std::span<const HandConnection> connections = HAND_CONNECTIONS);

}  // namespace darrowin
