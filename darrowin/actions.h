#pragma once
// The catalogue of actions a gesture can trigger, the default and protected gesture
// mappings, and the validation every mapping passes before it is used or stored.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "darrowin/config_map.h"

namespace darrowin {

using ActionSet = std::vector<std::string_view>;
// An ordered map from gesture name to action name.
using GestureMapping = std::vector<std::pair<std::string, std::string>>;

extern const ActionSet MOUSE_ACTIONS;     // 6 names
extern const ActionSet KEYBOARD_ACTIONS;  // 13 names
extern const ActionSet SAFETY_ACTIONS;    // pause_control, resume_control, emergency_stop
extern const ActionSet ALLOWED_ACTIONS;   // all 22, ascending code-point order
extern const ActionSet SUPPORTED_GESTURES;  // the eleven gesture names

// The nine mappable gestures with their default actions, in editor and file order.
extern const GestureMapping DEFAULT_GESTURE_MAPPINGS;
// fist -> pause_control, palm_hold -> emergency_stop: never changeable.
extern const GestureMapping PROTECTED_GESTURE_MAPPINGS;

// True when `name` is in `set`.
bool contains(const ActionSet& set, std::string_view name);

// Returns `action_name` when it is an allowed action; else ValueError "Unsupported action: {name}".
std::string validate_action(std::string_view action_name);
// Same for a JSON value: a non-string is rejected with its JSON text in the message.
std::string validate_action_value(const ConfigMap& action_name);

// A new mapping of the nine gestures in default order, `mapping`'s entries applied over the
// defaults and the protected entries forced. `mapping` is a JSON object or null (the defaults).
// Fails with a ValueError naming the first offending entry.
GestureMapping validate_gesture_mapping(const ConfigMap& mapping);

// `mapping` as a JSON object in its order.
ConfigMap mapping_to_json(const GestureMapping& mapping);

}  // namespace darrowin
