/*
 * Tests the action catalogue and the validation of user gesture mappings. The catalogue check
 * requires ALLOWED_ACTIONS to be sorted and to be exactly the mouse, keyboard and safety sets
 * merged. validate_gesture_mapping turns an absent or empty object into the nine defaults in the
 * order of DEFAULT_GESTURE_MAPPINGS. Accepted overrides replace an action in place and never
 * reorder the list. Rejections throw ValueError, and each case compares the exact message text.
 */
#include "darrowin/actions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "darrowin/errors.h"

namespace darrowin {
namespace {

TEST(ActionCatalogue, SetsAndOrder) {
  EXPECT_TRUE(std::is_sorted(ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end()));
  std::vector<std::string_view> all(MOUSE_ACTIONS.begin(), MOUSE_ACTIONS.end());
  all.insert(all.end(), KEYBOARD_ACTIONS.begin(), KEYBOARD_ACTIONS.end());
  all.insert(all.end(), SAFETY_ACTIONS.begin(), SAFETY_ACTIONS.end());
  // Sorting the concatenation makes this comparison independent of how the three sets are ordered
  // internally.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, std::vector<std::string_view>(ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end()));
  EXPECT_EQ(validate_action("copy"), "copy");
  try {
    validate_action("launch_rocket");
    // Reached only if the unknown action was accepted.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported action: launch_rocket");
  }
}

// Builds the expected result for a single override: the defaults with one gesture's action
// swapped, in the same position. Comparing against it therefore also checks that validation keeps
// the default order.
GestureMapping defaults_with(std::string_view gesture, std::string_view action) {
  GestureMapping m = validate_gesture_mapping(nullptr);
  for (auto& [g, a] : m)
    if (g == gesture) a = action;
  return m;
}

TEST(ValidateGestureMapping, AbsentOrEmptyGivesDefaults) {
  const GestureMapping defaults = validate_gesture_mapping(nullptr);
  ASSERT_EQ(defaults.size(), 9u);
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(defaults[i].first, DEFAULT_GESTURE_MAPPINGS[i].gesture);
    EXPECT_EQ(defaults[i].second, DEFAULT_GESTURE_MAPPINGS[i].action);
  }
  EXPECT_EQ(validate_gesture_mapping(ConfigMap::object()), defaults);
}

TEST(ValidateGestureMapping, AcceptedMappingsKeepDefaultOrder) {
  EXPECT_EQ(validate_gesture_mapping(ConfigMap::parse(R"({"pinch": "right_click"})")), defaults_with("pinch", "right_click"));
  // Mapping palm_hold to emergency_stop yields the same list as the pinch-only override, so that
  // pair is already a default and changes nothing.
  EXPECT_EQ(validate_gesture_mapping(ConfigMap::parse(R"({"palm_hold": "emergency_stop", "pinch": "right_click"})")),
            defaults_with("pinch", "right_click"));
  EXPECT_EQ(validate_gesture_mapping(ConfigMap::parse(R"({"fist": "pause_control"})")), validate_gesture_mapping(nullptr));
  // A safety action may be mapped to an unprotected gesture.
  EXPECT_EQ(validate_gesture_mapping(ConfigMap::parse(R"({"index_up": "emergency_stop"})")),
            defaults_with("index_up", "emergency_stop"));
}

struct RejectCase {
  const char* json;
  const char* message;
};

class Rejects : public testing::TestWithParam<RejectCase> {};

// FAIL runs only when validation returns normally. Any ValueError must carry exactly the case's
// message.
TEST_P(Rejects, WithTheFirstFailingRule) {
  try {
    validate_gesture_mapping(ConfigMap::parse(GetParam().json));
    FAIL() << "accepted " << GetParam().json;
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// The cases separate names that are not gestures at all ("wave") from known gestures that cannot
// take an action ("unknown", "no_hand"). Non-string actions are reported by their JSON text, for
// example 5 or null. Fist and palm_hold may only keep their safety actions. With two bad entries,
// the message is the one for wave.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rejects,
    testing::Values(
        RejectCase{"[]", "gesture_mappings must be a JSON object"},
        RejectCase{"\"pinch\"", "gesture_mappings must be a JSON object"},
        RejectCase{"3", "gesture_mappings must be a JSON object"},
        RejectCase{R"({"wave": "left_click"})", "Unsupported gesture: wave"},
        RejectCase{R"({"unknown": "left_click"})", "Gesture cannot be mapped to an action: unknown"},
        RejectCase{R"({"no_hand": "fly"})", "Gesture cannot be mapped to an action: no_hand"},
        RejectCase{R"({"pinch": "fly"})", "Unsupported action: fly"},
        RejectCase{R"({"fist": "fly"})", "Unsupported action: fly"},
        RejectCase{R"({"pinch": 5})", "Unsupported action: 5"},
        RejectCase{R"({"pinch": null})", "Unsupported action: null"},
        RejectCase{R"({"fist": "left_click"})", "Protected gesture fist must remain mapped to pause_control"},
        RejectCase{R"({"palm_hold": "pause_control"})", "Protected gesture palm_hold must remain mapped to emergency_stop"},
        RejectCase{R"({"wave": "x", "pinch": "fly"})", "Unsupported gesture: wave"}));

}  // namespace
}  // namespace darrowin
