#pragma once
// Exponential smoothing of pointer targets with a dead zone and a per-axis step limit.
#include <optional>
#include <utility>

namespace darrowin {

class CursorSmoother {
 public:
  // Fails with ValueError unless 0 < alpha <= 1, max_jump_px > 0 (when given), dead_zone_px >= 0.
  explicit CursorSmoother(double alpha = 0.25, std::optional<double> max_jump_px = std::nullopt,
                          double dead_zone_px = 0.0);

  // Blends the target (screen pixels) into the position; returns the position rounded
  // half to even. The first sample after construction or reset is taken as it is.
  std::pair<int, int> update(double x, double y);
  // Forgets the position.
  void reset() {
    _x.reset();
    _y.reset();
  }

  double alpha;
  std::optional<double> max_jump_px;
  double dead_zone_px;

  std::optional<double> position_x() const { return _x; }
  std::optional<double> position_y() const { return _y; }

 private:
  std::optional<double> _x;
  std::optional<double> _y;
};

}  // namespace darrowin
