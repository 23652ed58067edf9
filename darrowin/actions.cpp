/*
 * Checks action names and gesture mappings against the header's constant tables.
 * validate_gesture_mapping starts from a copy of the defaults and checks each JSON entry: the
 * gesture must be known and mappable, the action an allowed string, and a protected gesture may
 * not change. A passing entry then overwrites its default, so the result keeps the nine default
 * gestures in default order. mapping_to_json writes a mapping back in its own order.
 */
#include "darrowin/actions.h"

#include <optional>

#include "darrowin/errors.h"

namespace darrowin {

namespace {

std::optional<std::string_view> protected_action(std::string_view gesture) {
  for (const auto& entry : PROTECTED_GESTURE_MAPPINGS)
    if (entry.gesture == gesture) return entry.action;
  return std::nullopt;
}

void set_action(GestureMapping& mapping, std::string_view gesture, std::string_view action) {
  for (auto& entry : mapping)
    if (entry.first == gesture) entry.second = action;
}

}  // namespace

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
  GestureMapping result;
  // Seeding from the defaults fixes the order and fills in gestures the JSON leaves out; e.g.
  // {"pinch":"copy"} yields the nine defaults with pinch set to copy.
  for (const auto& entry : DEFAULT_GESTURE_MAPPINGS) result.emplace_back(entry.gesture, entry.action);
  if (mapping.is_null()) return result;
  if (!mapping.is_object()) throw ValueError("gesture_mappings must be a JSON object");
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    const std::string& gesture = it.key();
    if (!contains(SUPPORTED_GESTURES, gesture)) throw ValueError("Unsupported gesture: " + gesture);
    if (gesture == "no_hand" || gesture == "unknown")
      throw ValueError("Gesture cannot be mapped to an action: " + gesture);
    const std::string action = validate_action_value(it.value());
    if (const auto fixed = protected_action(gesture); fixed && *fixed != action)
      throw ValueError("Protected gesture " + gesture + " must remain mapped to " + std::string(*fixed));
    set_action(result, gesture, action);
  }
  // Re-applies the protected pairs at the end; any protected entry that got this far already
  // matched them.
  for (const auto& entry : PROTECTED_GESTURE_MAPPINGS) set_action(result, entry.gesture, entry.action);
  return result;
}

ConfigMap mapping_to_json(const GestureMapping& mapping) {
  ConfigMap out = ConfigMap::object();
  for (const auto& [gesture, action] : mapping) out[gesture] = action;
  return out;
}

}  // namespace darrowin
