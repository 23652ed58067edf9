#include "darrowin/actions.h"

#include <algorithm>

#include "darrowin/errors.h"

namespace darrowin {

const ActionSet MOUSE_ACTIONS = {"move_cursor", "left_click", "right_click",
                                 "double_click", "scroll_up",  "scroll_down"};
const ActionSet KEYBOARD_ACTIONS = {"copy",        "paste",          "undo",      "redo",
                                    "escape",      "browser_back",   "browser_forward",
                                    "volume_up",   "volume_down",    "volume_mute",
                                    "media_play_pause", "media_next", "media_previous"};
const ActionSet SAFETY_ACTIONS = {"pause_control", "resume_control", "emergency_stop"};
const ActionSet ALLOWED_ACTIONS = [] {
  ActionSet all;
  for (const auto* set : {&MOUSE_ACTIONS, &KEYBOARD_ACTIONS, &SAFETY_ACTIONS})
    all.insert(all.end(), set->begin(), set->end());
  std::sort(all.begin(), all.end());
  return all;
}();
const ActionSet SUPPORTED_GESTURES = {"no_hand",     "unknown",     "index_up",  "pinch",
                                      "two_fingers_up", "two_fingers_down", "swipe_left",
                                      "swipe_right", "fist",        "open_palm", "palm_hold"};

const GestureMapping DEFAULT_GESTURE_MAPPINGS = {
    {"pinch", "left_click"},          {"index_up", "move_cursor"},
    {"two_fingers_up", "scroll_up"},  {"two_fingers_down", "scroll_down"},
    {"swipe_left", "browser_back"},   {"swipe_right", "browser_forward"},
    {"fist", "pause_control"},        {"open_palm", "resume_control"},
    {"palm_hold", "emergency_stop"},
};
const GestureMapping PROTECTED_GESTURE_MAPPINGS = {
    {"fist", "pause_control"},
    {"palm_hold", "emergency_stop"},
};

namespace {

const std::string* protected_action(std::string_view gesture) {
  for (const auto& [g, a] : PROTECTED_GESTURE_MAPPINGS)
    if (g == gesture) return &a;
  return nullptr;
}

}  // namespace

bool contains(const ActionSet& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

std::string validate_action(std::string_view action_name) {
  if (!contains(ALLOWED_ACTIONS, action_name))
    throw ValueError("Unsupported action: " + std::string(action_name));
  return std::string(action_name);
}

std::string validate_action_value(const ConfigMap& action_name) {
  if (!action_name.is_string()) throw ValueError("Unsupported action: " + action_name.dump());
  return validate_action(std::string_view(action_name.get_ref<const std::string&>()));
}

GestureMapping validate_gesture_mapping(const ConfigMap& mapping) {
  GestureMapping result = DEFAULT_GESTURE_MAPPINGS;
  if (mapping.is_null()) return result;
  if (!mapping.is_object()) throw ValueError("gesture_mappings must be a JSON object");
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    const std::string& gesture = it.key();
    if (!contains(SUPPORTED_GESTURES, gesture)) throw ValueError("Unsupported gesture: " + gesture);
    if (gesture == "no_hand" || gesture == "unknown")
      throw ValueError("Gesture cannot be mapped to an action: " + gesture);
    const std::string action = validate_action_value(it.value());
    if (const std::string* fixed = protected_action(gesture); fixed && *fixed != action)
      throw ValueError("Protected gesture " + gesture + " must remain mapped to " + *fixed);
    for (auto& entry : result)
      if (entry.first == gesture) entry.second = action;
  }
  for (const auto& [gesture, action] : PROTECTED_GESTURE_MAPPINGS)
    for (auto& entry : result)
      if (entry.first == gesture) entry.second = action;
  return result;
}

ConfigMap mapping_to_json(const GestureMapping& mapping) {
  ConfigMap out = ConfigMap::object();
  for (const auto& [gesture, action] : mapping) out[gesture] = action;
  return out;
}

}  // namespace darrowin
