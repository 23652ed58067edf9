/*
 * Builds the defaults table once, on first use, as an ordered JSON object whose insertion order
 * becomes the key order of written files. make_default_config fills it, default_config_table
 * caches it in a function-local static, and DEFAULT_CONFIG is a reference bound to that cached
 * object.
 */
#include "darrowin/config_defaults.h"

#include "darrowin/actions.h"

namespace darrowin {
namespace {

ConfigMap make_default_config() {
  ConfigMap mappings = ConfigMap::object();
  // Entries go in DEFAULT_GESTURE_MAPPINGS order; a repeated gesture name would overwrite the
  // earlier value and keep its first position.
  for (const auto& entry : DEFAULT_GESTURE_MAPPINGS) mappings[std::string(entry.gesture)] = entry.action;

  // Integers are written without a decimal point, non-integer numbers with one:
  // the literal's type decides the kind.
  ConfigMap c = ConfigMap::object();
  // Validation treats 2 as the current accuracy profile, so a file that already holds it skips
  // migration.
  c["accuracy_profile_version"] = 2;
  c["camera_index"] = 0;
  c["mirror_camera"] = false;
  c["invert_cursor_x"] = true;
  c["pinch_threshold"] = 0.04;
  c["finger_raise_margin"] = 0.035;
  c["thumb_raise_margin"] = 0.045;
  c["fist_curl_threshold"] = 0.065;
  c["palm_openness_threshold"] = 0.22;
  c["cursor_smoothing_alpha"] = 0.12;
  c["max_cursor_jump_px"] = 120;
  c["cursor_dead_zone_px"] = 5.0;
  c["click_cooldown_seconds"] = 0.75;
  // Each cooldown appears as a pair; while the seconds key keeps its default, validation sets it
  // to the milliseconds value divided by 1000, so 0.75 and 750 must change together or the
  // effective default shifts.
  c["click_cooldown_ms"] = 750;
  c["scroll_cooldown_seconds"] = 0.05;
  c["scroll_cooldown_ms"] = 50;
  c["hotkey_cooldown_ms"] = 500;
  c["hotkey_cooldown_seconds"] = 0.5;
  c["gesture_stability_frames"] = 4;
  c["pinch_dwell_ms"] = 120;
  c["emergency_dwell_ms"] = 250;
  c["min_gesture_confidence"] = 0.75;
  c["scroll_sensitivity"] = 450;
  c["emergency_hold_seconds"] = 2.0;

  ConfigMap hotkeys = ConfigMap::object();
  hotkeys["enable"] = "<Control-Alt-g>";
  hotkeys["pause"] = "<Control-Alt-p>";
  hotkeys["escape"] = "<Escape>";
  c["hotkeys"] = hotkeys;

  ConfigMap gestures = ConfigMap::object();
  gestures["index_up"] = "move_mouse";
  gestures["pinch"] = "left_click";
  gestures["two_fingers"] = "scroll";
  gestures["fist"] = "pause";
  gestures["open_palm"] = "resume_or_emergency_stop";
  c["gestures"] = gestures;

  c["gesture_mappings"] = mappings;

  // These repeat the top-level threshold defaults; the profile 1 migration resets the calibration
  // thresholds to exactly these values.
  ConfigMap calibration = ConfigMap::object();
  calibration["enabled"] = false;
  calibration["pinch_threshold"] = 0.04;
  calibration["finger_raise_margin"] = 0.035;
  calibration["thumb_raise_margin"] = 0.045;
  calibration["fist_curl_threshold"] = 0.065;
  calibration["palm_openness_threshold"] = 0.22;
  c["calibration"] = calibration;

  ConfigMap diagnostics = ConfigMap::object();
  diagnostics["local_logging_enabled"] = true;
  diagnostics["debug_logging_enabled"] = false;
  // Validation rejects any configuration in which this is true.
  diagnostics["remote_crash_reporting_enabled"] = false;
  diagnostics["share_diagnostics_prompt_enabled"] = true;
  c["diagnostics"] = diagnostics;
  return c;
}

const ConfigMap& default_config_table() {
  // A function-local static is initialized once, on the first call, even when several threads call
  // at the same time.
  static const ConfigMap table = make_default_config();
  return table;
}

}  // namespace

const ConfigMap& DEFAULT_CONFIG = default_config_table();

}  // namespace darrowin
