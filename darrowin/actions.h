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

// An ordered map from gesture name to action name.
using GestureMapping = std::vector<std::pair<std::string, std::string>>;
struct MappingEntry {
  std::string_view gesture;
  std::string_view action;
};

// Constant tables: constant-initialized, so they are usable from any static initializer.
inline constexpr std::array<std::string_view, 6> MOUSE_ACTIONS = {
    "move_cursor", "left_click", "right_click", "double_click", "scroll_up", "scroll_down"};
inline constexpr std::array<std::string_view, 13> KEYBOARD_ACTIONS = {
    "copy",      "paste",       "undo",        "redo",             "escape",     "browser_back",  "browser_forward",
    "volume_up", "volume_down", "volume_mute", "media_play_pause", "media_next", "media_previous"};
inline constexpr std::array<std::string_view, 3> SAFETY_ACTIONS = {"pause_control", "resume_control",
                                                                   "emergency_stop"};
// All 22 actions in ascending code-point order, the order the mapping editor lists them in.
inline constexpr std::array<std::string_view, 22> ALLOWED_ACTIONS = {
    "browser_back",     "browser_forward", "copy",          "double_click", "emergency_stop", "escape",
    "left_click",       "media_next",      "media_play_pause", "media_previous", "move_cursor", "paste",
    "pause_control",    "redo",            "resume_control", "right_click", "scroll_down",    "scroll_up",
    "undo",             "volume_down",     "volume_mute",   "volume_up"};
// The eleven gesture names.
inline constexpr std::array<std::string_view, 11> SUPPORTED_GESTURES = {
    "no_hand",          "unknown",    "index_up",    "pinch", "two_fingers_up", "two_fingers_down",
    "swipe_left",       "swipe_right", "fist",       "open_palm", "palm_hold"};

// The nine mappable gestures with their default actions, in editor and file order.
inline constexpr std::array<MappingEntry, 9> DEFAULT_GESTURE_MAPPINGS = {{
    {"pinch", "left_click"},
    {"index_up", "move_cursor"},
    {"two_fingers_up", "scroll_up"},
    {"two_fingers_down", "scroll_down"},
    {"swipe_left", "browser_back"},
    {"swipe_right", "browser_forward"},
    {"fist", "pause_control"},
    {"open_palm", "resume_control"},
    {"palm_hold", "emergency_stop"},
}};
// fist -> pause_control, palm_hold -> emergency_stop: never changeable.
inline constexpr std::array<MappingEntry, 2> PROTECTED_GESTURE_MAPPINGS = {{
    {"fist", "pause_control"},
    {"palm_hold", "emergency_stop"},
}};

// True when `name` is in `set`.
template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view member : set)
    if (member == name) return true;
  return false;
}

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
