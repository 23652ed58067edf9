#pragma once
// Hands built to measure exactly what a calibration test needs.
#include <algorithm>
#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "darrowin/calibration.h"

namespace tavrix_test {

using darrowin::CalibrationSamples;
using darrowin::LandmarkSeq;

// What one sample should measure.
struct Pose {
  double pinch = 0.05;                         // thumb tip to index tip
  double openness = 0.2;                       // mean wrist-to-fingertip distance
  std::array<double, 4> raises{0.05, 0.05, 0.05, 0.05};  // PIP.y - tip.y of index..pinky
  double thumb = 0.02;                         // thumb spread
};

// A hand whose measurements are exactly those of `pose`: wrist at the origin, thumb tip on
// the x axis, index tip straight above it, the other three tips together on the y axis.
inline LandmarkSeq hand(const Pose& pose) {
  LandmarkSeq p(21);
  const double a = std::max(0.02, pose.thumb);
  p[4] = {a, 0.0, 0.0, {}, {}};
  p[3] = {a - pose.thumb, 0.0, 0.0, {}, {}};
  p[8] = {a, -pose.pinch, 0.0, {}, {}};
  const double rest = (5 * pose.openness - a - std::hypot(a, pose.pinch)) / 3;
  EXPECT_GE(rest, 0.0) << "openness too small for this pose";
  for (int tip : {12, 16, 20}) p[tip] = {0.0, -rest, 0.0, {}, {}};
  const std::array<std::array<int, 2>, 4> tip_pip = {{{8, 6}, {12, 10}, {16, 14}, {20, 18}}};
  for (int k = 0; k < 4; ++k) {
    const auto [tip, pip] = tip_pip[k];
    p[pip] = {p[tip].x, p[tip].y + pose.raises[k], 0.0, {}, {}};
  }
  return p;
}

inline Pose raised(double mean_raise, double max_raise) {
  Pose pose;
  const double other = (4 * mean_raise - max_raise) / 3;
  pose.raises = {max_raise, other, other, other};
  return pose;
}

// A worked example: P 0.03; open palm R 0.08, H 0.05, S 0.30, P_open 0.15; index 0.09;
// two fingers 0.085; fist C 0.06, S 0.15.
struct Scenario {
  Pose open_palm, fist, pinch, index_up, two_fingers;
  Scenario() {
    open_palm.pinch = 0.15;
    open_palm.openness = 0.30;
    open_palm.raises = {0.08, 0.08, 0.08, 0.08};
    open_palm.thumb = 0.05;
    fist.raises = {-0.06, -0.06, -0.06, -0.06};
    fist.openness = 0.15;
    pinch.pinch = 0.03;
    index_up = raised(0.0, 0.09);
    two_fingers = raised(0.02, 0.085);
  }
  CalibrationSamples samples() const {
    return {{"open_palm", {hand(open_palm)}}, {"fist", {hand(fist)}}, {"pinch", {hand(pinch)}},
            {"index_up", {hand(index_up)}}, {"two_fingers", {hand(two_fingers)}}};
  }
};

}  // namespace tavrix_test
