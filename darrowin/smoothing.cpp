/*
 * Smooths pointer targets one sample at a time. The first sample sets the position; each later one
 * moves it the fraction alpha towards the target, leaves it alone when both axis steps are within
 * the dead zone, and clamps each axis step to max_jump_px when one is set. The constructor rejects
 * parameters outside those ranges.
 */
#include "darrowin/smoothing.h"

#include <algorithm>
#include <cmath>

#include "darrowin/errors.h"

namespace darrowin {
namespace {

// In the default rounding mode nearbyint rounds halves to even: 2.5 gives 2 and 3.5 gives 4.
int round_half_even(double v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

CursorSmoother::CursorSmoother(double alpha, std::optional<double> max_jump_px, double dead_zone_px)
    : alpha(alpha), max_jump_px(max_jump_px), dead_zone_px(dead_zone_px) {
  // Written negated so that a NaN alpha also fails.
  if (!(alpha > 0.0 && alpha <= 1.0)) throw ValueError("alpha must be greater than 0 and less than or equal to 1");
  if (max_jump_px && !(*max_jump_px > 0.0)) throw ValueError("max_jump_px must be greater than 0");
  if (dead_zone_px < 0.0) throw ValueError("dead_zone_px must be at least 0");
}

std::pair<int, int> CursorSmoother::update(double x, double y) {
  if (!_x || !_y) {
    _x = x;
    _y = y;
  } else {
    // Blend in this form: position + alpha * difference differs in the last bits.
    const double target_x = alpha * x + (1.0 - alpha) * *_x;
    const double target_y = alpha * y + (1.0 - alpha) * *_y;
    double step_x = target_x - *_x;
    double step_y = target_y - *_y;
    // With alpha 0.25, a position of 100 and a target of 104, the step is 1; a dead zone of 1
    // leaves the position at 100.
    if (std::abs(step_x) <= dead_zone_px && std::abs(step_y) <= dead_zone_px)
      return {round_half_even(*_x), round_half_even(*_y)};
    if (max_jump_px) {
      step_x = std::clamp(step_x, -*max_jump_px, *max_jump_px);
      step_y = std::clamp(step_y, -*max_jump_px, *max_jump_px);
    }
    *_x += step_x;
    *_y += step_y;
  }
  return {round_half_even(*_x), round_half_even(*_y)};
}

}  // namespace darrowin
