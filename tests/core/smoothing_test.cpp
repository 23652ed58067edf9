/*
 * Tests CursorSmoother. It keeps an unrounded position and moves it toward each target by alpha of
 * the gap, limits each axis step to max_jump, skips steps that fall within the dead zone on both
 * axes, and returns the position rounded to integers. The first sample after construction or reset
 * is taken as it is. Bad parameters are refused with a ValueError whose message names the first
 * rule that fails.
 */
#include "darrowin/smoothing.h"

#include <gtest/gtest.h>

#include "darrowin/errors.h"

namespace darrowin {
namespace {

using Point = std::pair<int, int>;

TEST(CursorSmoother, FirstSampleIsTakenAsItIs) {
  CursorSmoother s;
  EXPECT_EQ(s.update(100.4, 200.5), Point(100, 200));  // ties to even
  s.reset();
  // After reset there is no previous position, so 500, 500 is not blended with the old point.
  EXPECT_EQ(s.update(500, 500), Point(500, 500));
}

struct StepCase {
  const char* name;
  double alpha;
  std::optional<double> max_jump;
  double dead_zone;
  // updates run in order on one smoother, so each expected point depends on the ones before it.
  std::vector<std::pair<Point, Point>> updates;  // (target, expected result) after starting at (0, 0)
};

class Steps : public testing::TestWithParam<StepCase> {};

TEST_P(Steps, BlendLimitAndDeadZone) {
  const auto& c = GetParam();
  CursorSmoother s(c.alpha, c.max_jump, c.dead_zone);
  // Seeds the smoother at the origin so that each case's steps start from (0, 0).
  s.update(0, 0);
  for (const auto& [target, expected] : c.updates) EXPECT_EQ(s.update(target.first, target.second), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Steps,
    testing::Values(StepCase{"alpha_one_follows", 1.0, std::nullopt, 0.0, {{{7, 9}, {7, 9}}, {{-3, 40}, {-3, 40}}}},
                    StepCase{"limit_per_axis", 0.5, 10.0, 0.0, {{{100, 0}, {10, 0}}}},
                    StepCase{"dead_zone_on_both_axes", 0.5, std::nullopt, 5.0, {{{8, 8}, {0, 0}}, {{12, 0}, {6, 0}}}},
                    StepCase{"app_defaults_dead_zone_edge", 0.12, 120.0, 5.0, {{{41, 0}, {0, 0}}, {{42, 0}, {5, 0}}}},
                    StepCase{"diagonal_limited_on_one_axis", 0.5, 10.0, 0.0, {{{100, 10}, {10, 5}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CursorSmoother, KeepsUnroundedPosition) {
  CursorSmoother s(0.5);
  s.update(1, 1);
  // Halfway from 1 to 2 is 1.5, which rounds to 2 while the smoother keeps 1.5.
  EXPECT_EQ(s.update(2, 2), Point(2, 2));
  EXPECT_EQ(s.position_x(), 1.5);
  EXPECT_EQ(s.update(2, 2), Point(2, 2));
  // The second blend starts from the kept 1.5, not the returned 2, giving 1.75.
  EXPECT_EQ(s.position_x(), 1.75);
}

TEST(CursorSmoother, RejectsBadParameters) {
  // Returns the ValueError text, or "accepted" when construction succeeds.
  const auto message = [](auto make) {
    try {
      make();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string alpha = "alpha must be greater than 0 and less than or equal to 1";
  EXPECT_EQ(message([] { CursorSmoother(0.0); }), alpha);
  EXPECT_EQ(message([] { CursorSmoother(1.5); }), alpha);
  EXPECT_EQ(message([] { CursorSmoother(0.0, 0.0, -1.0); }), alpha);  // first failing rule wins
  // A max_jump of 0 is refused, but a dead zone of 0 is allowed.
  EXPECT_EQ(message([] { CursorSmoother(1.0, 0.0); }), "max_jump_px must be greater than 0");
  EXPECT_EQ(message([] { CursorSmoother(1.0, std::nullopt, -1.0); }), "dead_zone_px must be at least 0");
  EXPECT_EQ(message([] { CursorSmoother(1.0, std::nullopt, 0.0); }), "accepted");
}

}  // namespace
}  // namespace darrowin
