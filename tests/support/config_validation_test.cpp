// validate_config: migration, silent repairs, derived cooldowns, rejections, calibration.
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "darrowin/config.h"
#include "darrowin/errors.h"
#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"

using darrowin::ConfigMap;
using darrowin::DEFAULT_CONFIG;
using darrowin::dump_json;
using darrowin::validate_config;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The defaults with `patch` merged over them (JSON text, so kinds are explicit).
ConfigMap defaults_with(const std::string& patch) {
  // Patches come as JSON text, so the literal decides the kind: 0 versus 0.0, true versus 1. The
  // text may also use NaN and Infinity.
  return darrowin::_deep_merge(DEFAULT_CONFIG, darrowin::parse_json(patch));
}

// Takes the map by value because validate_config edits its argument in place. Returns the edited
// copy.
ConfigMap validated(ConfigMap config) {
  validate_config(config);
  return config;
}

// Returns the ValueError message, or "(accepted)" when validation passes. Each case can then be
// checked as one string comparison, and any other exception type escapes and fails the test.
std::string rejection(ConfigMap config) {
  try {
    validate_config(config);
  } catch (const darrowin::ValueError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ValidateConfig, DefaultsValidateToThemselves) {
  // The defaults are a fixed point: validating them leaves the written form unchanged.
  const ConfigMap once = validated(DEFAULT_CONFIG);
  EXPECT_EQ(dump_json(once), dump_json(DEFAULT_CONFIG));
}

TEST(ValidateConfig, RejectionsNameTheKeyAndTheRule) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"camera_index": -1})", "camera_index must be at least 0"},
      {R"({"camera_index": "0"})", "camera_index must be an integer"},
      {R"({"camera_index": 0.0})", "camera_index must be an integer"},
      {R"({"camera_index": true})", "camera_index must be an integer"},
      {R"({"mirror_camera": 1})", "mirror_camera must be a boolean"},
      {R"({"invert_cursor_x": null})", "invert_cursor_x must be a boolean"},
      {R"({"pinch_threshold": 0})", "pinch_threshold must be greater than 0"},
      {R"({"pinch_threshold": true})", "pinch_threshold must be a number"},
      {R"({"finger_raise_margin": -0.001})", "finger_raise_margin must be at least 0"},
      {R"({"palm_openness_threshold": 0.0})", "palm_openness_threshold must be greater than 0"},
      {R"({"cursor_smoothing_alpha": 1.5})", "cursor_smoothing_alpha must be at most 1"},
      {R"({"cursor_smoothing_alpha": Infinity})", "cursor_smoothing_alpha must be at most 1"},
      {R"({"click_cooldown_seconds": -1})", "click_cooldown_seconds must be at least 0"},
      {R"({"cursor_dead_zone_px": NaN})", "cursor_dead_zone_px must be at least 0"},
      {R"({"scroll_sensitivity": "450"})", "scroll_sensitivity must be a number"},
      {R"({"emergency_hold_seconds": 0})", "emergency_hold_seconds must be greater than 0"},
      {R"({"hotkeys": []})", "hotkeys must be a JSON object"},
      {R"({"gestures": null})", "gestures must be a JSON object"},
      {R"({"diagnostics": "on"})", "diagnostics must be a JSON object"},
      {R"({"diagnostics": {"debug_logging_enabled": "yes"}})", "diagnostics.debug_logging_enabled must be a boolean"},
      {R"({"diagnostics": {"remote_crash_reporting_enabled": true}})",
       "diagnostics.remote_crash_reporting_enabled must remain false"},
      {R"({"hotkeys": {"pause": ""}})", "hotkeys.pause must be a non-empty string"},
      {R"({"gestures": {"fist": 3}})", "gestures.fist must be a non-empty string"},
      {R"({"calibration": [1]})", "calibration must be a JSON object"},
      {R"({"gesture_mappings": {"fist": "left_click"}})", "Protected gesture fist must remain mapped to pause_control"},
      {R"({"gesture_mappings": {"pinch": "fly"}})", "Unsupported action: fly"},
      // The calibrated value would replace it, but the top-level key is checked first.
      {R"({"pinch_threshold": -1, "calibration": {"enabled": true, "pinch_threshold": 0.03}})",
       "pinch_threshold must be greater than 0"},
  };
  // Each patch changes one key over otherwise valid defaults, so the message comes from that key
  // alone. Note that 0.0 and true are not integers, Infinity fails the upper bound, and NaN fails
  // "at least 0" because every comparison with NaN is false.
  for (const auto& [patch, message] : cases) EXPECT_EQ(rejection(defaults_with(patch)), message) << patch;

  // A whole section that is missing is reported with the same message as a section of the wrong
  // kind.
  ConfigMap missing = DEFAULT_CONFIG;
  missing.erase("hotkeys");
  EXPECT_EQ(rejection(missing), "hotkeys must be a JSON object");
}

TEST(ValidateConfig, TuningKeysAreRepairedSilently) {
  // Each case holds the patch, the key to read back, and that key's expected written form. For the
  // *_ms patches the key read back is the matching *_seconds value, which is derived from the
  // milliseconds.
  const struct {
    const char* patch;
    const char* key;
    const char* written;
  } cases[] = {
      {R"({"max_cursor_jump_px": 1})", "max_cursor_jump_px", "120"},
      {R"({"max_cursor_jump_px": 1.5})", "max_cursor_jump_px", "1.5"},
      {R"({"max_cursor_jump_px": false})", "max_cursor_jump_px", "120"},
      {R"({"min_gesture_confidence": 1.2})", "min_gesture_confidence", "0.75"},
      {R"({"min_gesture_confidence": Infinity})", "min_gesture_confidence", "0.75"},
      {R"({"gesture_stability_frames": 2.5})", "gesture_stability_frames", "4"},
      {R"({"gesture_stability_frames": 4.0})", "gesture_stability_frames", "4"},
      {R"({"gesture_stability_frames": true})", "gesture_stability_frames", "4"},
      {R"({"gesture_stability_frames": NaN})", "gesture_stability_frames", "4"},
      {R"({"gesture_stability_frames": 0})", "gesture_stability_frames", "4"},
      {R"({"cursor_dead_zone_px": -1})", "cursor_dead_zone_px", "5.0"},
      {R"({"emergency_dwell_ms": 0.5})", "emergency_dwell_ms", "250"},
      {R"({"pinch_dwell_ms": "x"})", "pinch_dwell_ms", "120"},
      {R"({"click_cooldown_ms": -5})", "click_cooldown_seconds", "0.75"},
      {R"({"click_cooldown_ms": 1000})", "click_cooldown_seconds", "1.0"},
      {R"({"scroll_cooldown_ms": 80})", "scroll_cooldown_seconds", "0.08"},
      {R"({"hotkey_cooldown_ms": 250})", "hotkey_cooldown_seconds", "0.25"},
      {R"({"hotkey_cooldown_ms": 250, "hotkey_cooldown_seconds": 0.3})", "hotkey_cooldown_seconds", "0.3"},
  };
  // Tuning keys are never refused; bad values are replaced. Traced from the cases: 1 and false
  // give 120 while 1.5 is kept, 4.0 is written as the integer 4, 1000 ms gives 1.0 s, -5 ms leaves
  // the 0.75 default, and an explicit hotkey_cooldown_seconds of 0.3 wins over 250 ms.
  for (const auto& c : cases) {
    const ConfigMap v = validated(defaults_with(c.patch));
    EXPECT_EQ(dump_json(v.at(c.key)), c.written) << c.patch;
  }
  ConfigMap absent = DEFAULT_CONFIG;
  absent.erase("pinch_dwell_ms");
  // An absent tuning key is added back with its default.
  EXPECT_EQ(validated(absent).at("pinch_dwell_ms"), 120);
}

TEST(ValidateConfig, DerivedSecondsStickOnceTheyDifferFromTheDefault) {
  ConfigMap config = validated(defaults_with(R"({"click_cooldown_ms": 1000})"));
  config["click_cooldown_ms"] = 300;
  // After the first pass click_cooldown_seconds is 1.0, which differs from the 0.75 default.
  // Changing the milliseconds to 300, which would give 0.3, therefore does not replace it.
  EXPECT_EQ(dump_json(validated(config).at("click_cooldown_seconds")), "1.0");
}

TEST(ValidateConfig, LegacyProfileMigration) {
  const std::string legacy = R"({"accuracy_profile_version": 1, "pinch_threshold": 0.045, "scroll_sensitivity": 650,
      "max_cursor_jump_px": 180.0, "cursor_dead_zone_px": 1, "gesture_stability_frames": 3, "finger_raise_margin": 0.021,
      "calibration": {"pinch_threshold": 0.01, "other": 1}})";
  // The version is 1, so each old value is swapped for the current one: 0.045 to 0.04, 650 to 450,
  // 180.0 to 120, 1 to 5.0, 3 to 4. In the calibration section, 0.01 becomes 0.04, the missing
  // keys take their defaults, and the unknown key "other" stays last.
  const ConfigMap v = validated(defaults_with(legacy));
  EXPECT_EQ(dump_json(v.at("accuracy_profile_version")), "2");
  EXPECT_EQ(dump_json(v.at("pinch_threshold")), "0.04");
  EXPECT_EQ(dump_json(v.at("scroll_sensitivity")), "450");
  EXPECT_EQ(dump_json(v.at("max_cursor_jump_px")), "120");
  EXPECT_EQ(dump_json(v.at("cursor_dead_zone_px")), "5.0");
  EXPECT_EQ(dump_json(v.at("gesture_stability_frames")), "4");
  EXPECT_EQ(dump_json(v.at("finger_raise_margin")), "0.021");  // not a legacy value: kept
  EXPECT_EQ(dump_json(v.at("calibration")),
            R"({"enabled": false, "pinch_threshold": 0.04, "finger_raise_margin": 0.035, "thumb_raise_margin": 0.045, )"
            R"("fist_curl_threshold": 0.065, "palm_openness_threshold": 0.22, "other": 1})");

  // Any version that is not the integer 2 or more counts as profile 1.
  for (const char* version : {"2.0", "true", "\"2\"", "null", "0", "-3"}) {
    // Each version literal (2.0, true, "2", null, 0, -3) is treated as profile 1. The legacy 0.045
    // is migrated, and the version comes out as the integer 2.
    const ConfigMap m = validated(defaults_with(std::string(R"({"pinch_threshold": 0.045, "accuracy_profile_version": )") +
                                                version + "}"));
    EXPECT_EQ(dump_json(m.at("accuracy_profile_version")), "2") << version;
    EXPECT_EQ(dump_json(m.at("pinch_threshold")), "0.04") << version;
  }
  // A boolean is not the legacy number 1.0, so it is left for the checks.
  EXPECT_EQ(rejection(defaults_with(R"({"accuracy_profile_version": 1, "scroll_sensitivity": true})")),
            "scroll_sensitivity must be a number");
}

TEST(ValidateConfig, CalibratedUsersKeepTheirValuesOnMigration) {
  // Migration still raises the version to 2. Because calibration is enabled, though, the
  // calibrated 0.03 replaces the top-level threshold, and the stored calibration value is not
  // migrated.
  const ConfigMap v = validated(defaults_with(R"({"accuracy_profile_version": 1, "pinch_threshold": 0.045,
      "calibration": {"enabled": true, "pinch_threshold": 0.03}})"));
  EXPECT_EQ(dump_json(v.at("accuracy_profile_version")), "2");
  EXPECT_EQ(dump_json(v.at("pinch_threshold")), "0.03");  // the calibration is in force
  EXPECT_EQ(dump_json(v.at("calibration").at("pinch_threshold")), "0.03");
}

TEST(ValidateConfig, CalibrationSection) {
  // Enabled and usable: the five values are put in force.
  ConfigMap v = validated(defaults_with(R"({"pinch_threshold": 0.09, "calibration": {"enabled": true,
      "pinch_threshold": 0.03, "finger_raise_margin": 0.02, "thumb_raise_margin": 0.04, "fist_curl_threshold": 0.05,
      "palm_openness_threshold": 0.3, "note": "kept"}})"));
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"pinch_threshold", "0.03"}, {"finger_raise_margin", "0.02"}, {"thumb_raise_margin", "0.04"},
           {"fist_curl_threshold", "0.05"}, {"palm_openness_threshold", "0.3"}})
    EXPECT_EQ(dump_json(v.at(key)), value) << key;
  EXPECT_EQ(v.at("calibration").at("note"), "kept");

  // Enabled but unusable: default calibration, default top-level thresholds, extra keys dropped.
  v = validated(defaults_with(R"({"pinch_threshold": 0.09, "calibration": {"enabled": true, "pinch_threshold": 0,
      "note": "dropped"}})"));
  // A calibrated pinch_threshold of 0 makes the section unusable. The whole section is reset, and
  // the top-level threshold goes back to its default 0.04 rather than staying at 0.09.
  EXPECT_EQ(dump_json(v.at("calibration")), dump_json(DEFAULT_CONFIG.at("calibration")));
  EXPECT_EQ(dump_json(v.at("pinch_threshold")), "0.04");

  // A non-boolean `enabled` turns it off; stored thresholds stay, top level untouched.
  v = validated(defaults_with(R"({"pinch_threshold": 0.09, "calibration": {"enabled": "yes", "pinch_threshold": -4}})"));
  EXPECT_EQ(v.at("calibration").at("enabled"), false);
  EXPECT_EQ(dump_json(v.at("calibration").at("pinch_threshold")), "-4");
  EXPECT_EQ(dump_json(v.at("pinch_threshold")), "0.09");

  // A missing `enabled` is added at the end of the section.
  ConfigMap config = DEFAULT_CONFIG;
  // The section is replaced outright, not merged, so pinch_threshold is its only key. The four
  // other thresholds in the expected text come from the defaults.
  config["calibration"] = darrowin::parse_json(R"({"pinch_threshold": 0.05})");
  v = validated(config);
  EXPECT_EQ(dump_json(v.at("calibration")),
            R"({"enabled": false, "pinch_threshold": 0.05, "finger_raise_margin": 0.035, "thumb_raise_margin": 0.045, )"
            R"("fist_curl_threshold": 0.065, "palm_openness_threshold": 0.22})");
}

TEST(ValidateConfig, GestureMappingsAreCompletedInDefaultOrder) {
  ConfigMap config = DEFAULT_CONFIG;
  // A null mapping section is rebuilt as the complete default mapping.
  config["gesture_mappings"] = nullptr;
  EXPECT_EQ(dump_json(validated(config).at("gesture_mappings")), dump_json(DEFAULT_CONFIG.at("gesture_mappings")));
  // Only two gestures are given, listed as swipe_left then pinch. The result has all nine gestures
  // in default order, with pinch first and both given actions kept.
  config["gesture_mappings"] = darrowin::parse_json(R"({"swipe_left": "copy", "pinch": "right_click"})");
  const ConfigMap v = validated(config);
  EXPECT_EQ(v.at("gesture_mappings").begin().key(), "pinch");
  EXPECT_EQ(v.at("gesture_mappings").at("pinch"), "right_click");
  EXPECT_EQ(v.at("gesture_mappings").at("swipe_left"), "copy");
  EXPECT_EQ(v.at("gesture_mappings").size(), 9u);
}

TEST(ValidateConfig, ValidatingTwiceChangesNothing) {
  // Each patch takes a different repair path: no repair, migration, milliseconds conversion with a
  // tuning repair, a calibration reset, and a non-boolean enabled alongside unknown nested and
  // NaN-holding keys. A second validation must change nothing.
  for (const char* patch : {R"({})", R"({"accuracy_profile_version": 1, "pinch_threshold": 0.045})",
                            R"({"click_cooldown_ms": 1000, "max_cursor_jump_px": 1})",
                            R"({"calibration": {"enabled": true, "pinch_threshold": 0}})",
                            R"({"calibration": {"enabled": 1, "pinch_threshold": 0.03, "x": [1]}, "zz": {"a": NaN}})"}) {
    const ConfigMap once = validated(defaults_with(patch));
    EXPECT_EQ(dump_json(validated(once)), dump_json(once)) << patch;
  }
}

TEST(DeepMerge, MergesObjectsAndReplacesEverythingElse) {
  const ConfigMap base = darrowin::parse_json(R"({"a": {"x": 1, "y": 2}, "b": [1, 2], "c": {"k": 1}, "d": 1})");
  const ConfigMap over = darrowin::parse_json(R"({"e": 5, "a": {"y": 3, "z": 4}, "b": [9], "c": 7, "d": {"n": 1}})");
  // Objects merge key by key, and new keys such as "e" are appended after the base keys. Arrays
  // and scalars replace outright, and so does an object laid over a scalar or a scalar laid over
  // an object.
  EXPECT_EQ(dump_json(darrowin::_deep_merge(base, over)),
            R"({"a": {"x": 1, "y": 3, "z": 4}, "b": [9], "c": 7, "d": {"n": 1}, "e": 5})");
  // The base is unchanged, so the merge builds a new value rather than editing its first argument.
  EXPECT_EQ(dump_json(base), R"({"a": {"x": 1, "y": 2}, "b": [1, 2], "c": {"k": 1}, "d": 1})");
}

}  // namespace
