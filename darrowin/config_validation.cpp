/*
 * Validates and repairs a configuration map in place in a fixed order: migrate the accuracy
 * profile, silently repair tuning keys and derive the seconds cooldowns, check each key's type and
 * range, normalize the gesture mappings through the actions module, then apply or reset
 * calibration. Every lookup goes through value_of, which treats a missing key or a non-object
 * container as null, so checks see an absent key as a wrong type instead of throwing. Repairs and
 * migration take their values from DEFAULT_CONFIG through at(), so every key the tables name must
 * exist there. Messages name the key and the bound.
 */
#include "darrowin/config_validation.h"

#include <array>
#include <cmath>

#include "darrowin/actions.h"
#include "darrowin/config_defaults.h"
#include "darrowin/errors.h"
#include "darrowin/json_writer.h"

namespace darrowin {
namespace {

// A shared null returned by reference for absent keys; being static, it outlives every caller.
const ConfigMap kNull;

// The value under `key`, or null when the key is absent (absent reads as null everywhere).
const ConfigMap& value_of(const ConfigMap& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(std::string(key));
  return it == object.end() ? kNull : *it;
}

bool has_key(const ConfigMap& object, std::string_view key) {
  return object.is_object() && object.contains(std::string(key));
}

// Booleans are never numbers: nlohmann keeps them a kind of their own.
bool is_number(const ConfigMap& v) { return v.is_number(); }
// Signed and unsigned integers both count; a float holding a whole value does not.
bool is_integer(const ConfigMap& v) { return v.is_number_integer(); }

// Exact double comparison; a non-number is never equal.
bool numerically_equal(const ConfigMap& v, double x) { return is_number(v) && v.get<double>() == x; }

// Truthiness as the migration tests it: false, 0, 0.0, "", [], {} and null are false.
bool truthy(const ConfigMap& v) {
  switch (v.type()) {
    case ConfigMap::value_t::boolean: return v.get<bool>();
    case ConfigMap::value_t::number_integer:
    case ConfigMap::value_t::number_unsigned:
    case ConfigMap::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true
    case ConfigMap::value_t::string:
    case ConfigMap::value_t::array:
    case ConfigMap::value_t::object: return !v.empty();
    default: return false;
  }
}

// Bounds are written as whole numbers in messages ("at least 0", "at most 1").
std::string bound_text(double bound) {
  // Example: a bound of 1.0 prints as "1", while 0.5 goes through format_float.
  if (std::isfinite(bound) && bound == std::floor(bound)) return std::to_string(static_cast<long long>(bound));
  return format_float(bound);
}

[[noreturn]] void reject(const std::string& message) { throw ValueError(message); }

// at() throws std::out_of_range when the key is not in DEFAULT_CONFIG.
const ConfigMap& default_value(std::string_view key) { return DEFAULT_CONFIG.at(std::string(key)); }

constexpr std::array<std::string_view, 5> kThresholdKeys = {
    "pinch_threshold", "finger_raise_margin", "thumb_raise_margin", "fist_curl_threshold",
    "palm_openness_threshold"};

struct LegacyValue {
  std::string_view key;
  double value;
};
// Accuracy profile 1: a key still holding its old default moves to the current default.
constexpr std::array<LegacyValue, 11> kLegacyProfile = {{
    {"pinch_threshold", 0.045},
    {"finger_raise_margin", 0.02},
    {"thumb_raise_margin", 0.03},
    {"fist_curl_threshold", 0.04},
    {"palm_openness_threshold", 0.18},
    {"cursor_smoothing_alpha", 0.25},
    {"max_cursor_jump_px", 180},
    {"cursor_dead_zone_px", 1.0},
    {"gesture_stability_frames", 3},
    {"min_gesture_confidence", 0.65},
    {"scroll_sensitivity", 650},
}};
// The version migration writes; a stored integer at or above it skips migration.
constexpr std::int64_t kCurrentProfileVersion = 2;

// One silent-repair rule: a value of the wrong kind or outside these bounds is replaced by its
// default.
struct RepairRange {
  std::string_view key;
  bool integer;
  double minimum;
  bool inclusive_minimum;
  std::optional<double> maximum;
};
// Tuning keys that are repaired silently from the defaults when invalid.
const std::array<RepairRange, 9> kRepairRanges = {{
    {"max_cursor_jump_px", false, 1, false, std::nullopt},
    {"cursor_dead_zone_px", false, 0, true, std::nullopt},
    {"gesture_stability_frames", true, 1, true, std::nullopt},
    {"pinch_dwell_ms", false, 0, true, std::nullopt},
    {"emergency_dwell_ms", false, 1, true, std::nullopt},
    {"click_cooldown_ms", false, 0, true, std::nullopt},
    {"scroll_cooldown_ms", false, 0, true, std::nullopt},
    {"hotkey_cooldown_ms", false, 0, true, std::nullopt},
    {"min_gesture_confidence", false, 0, true, 1.0},
}};

// Pairs whose milliseconds value can set the seconds value; see
// _fallback_invalid_reliability_values.
struct CooldownPair {
  std::string_view seconds_key;
  std::string_view ms_key;
};
constexpr std::array<CooldownPair, 3> kCooldownPairs = {{
    {"click_cooldown_seconds", "click_cooldown_ms"},
    {"scroll_cooldown_seconds", "scroll_cooldown_ms"},
    {"hotkey_cooldown_seconds", "hotkey_cooldown_ms"},
}};

// Example: max_cursor_jump_px of 1 against an exclusive minimum of 1 fails and gets repaired,
// while 1.5 passes.
bool in_range(const ConfigMap& v, bool integer, double minimum, bool inclusive, std::optional<double> maximum) {
  if (integer ? !is_integer(v) : !is_number(v)) return false;
  const double x = v.get<double>();
  // Written as "fails a bound" so that NaN, which compares false with every bound, passes
  // here and is left for the checks that follow.
  if (inclusive ? x < minimum : x <= minimum) return false;
  if (maximum && x > *maximum) return false;
  return true;
}

// One row of the range tables in validate_config, applied through _require_number.
struct NumberCheck {
  std::string_view key;
  double minimum;
  bool inclusive_minimum;
  std::optional<double> maximum;
};

void require_string(const ConfigMap& section, std::string_view section_name, std::string_view key) {
  const ConfigMap& v = value_of(section, key);
  // An absent key reads as null and fails like a wrong type.
  if (!v.is_string() || v.get_ref<const std::string&>().empty())
    reject(std::string(section_name) + "." + std::string(key) + " must be a non-empty string");
}

void require_bool(const ConfigMap& config, std::string_view key) {
  if (!value_of(config, key).is_boolean()) reject(std::string(key) + " must be a boolean");
}

}  // namespace

// overrides must be an object, since key() on an iterator over any other kind throws.
ConfigMap _deep_merge(const ConfigMap& base, const ConfigMap& overrides) {
  ConfigMap result = base;
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    // operator[] appends a missing key at the end and keeps the position of an existing one.
    ConfigMap& slot = result[it.key()];
    // Example: base {a:{x:1,y:2}} with overrides {a:{y:3},b:[1]} gives {a:{x:1,y:3},b:[1]}; an
    // override object over a non-object replaces it whole.
    if (it->is_object() && slot.is_object()) slot = _deep_merge(slot, *it);
    else slot = *it;
  }
  return result;
}

void _require_mapping(const ConfigMap& config, std::string_view key) {
  if (!value_of(config, key).is_object()) reject(std::string(key) + " must be a JSON object");
}

void _require_number(const ConfigMap& config, std::string_view key, std::optional<double> minimum,
                     std::optional<double> maximum, bool inclusive_minimum) {
  const ConfigMap& v = value_of(config, key);
  const std::string name(key);
  // Booleans fail here because nlohmann does not treat them as numbers.
  if (!is_number(v)) reject(name + " must be a number");
  const double x = v.get<double>();
  if (minimum) {
    // NaN fails both forms of the comparison and is rejected here.
    const bool ok = inclusive_minimum ? x >= *minimum : x > *minimum;
    if (!ok)
      reject(name + " must be " + (inclusive_minimum ? "at least " : "greater than ") + bound_text(*minimum));
  }
  // Written as a negation so that NaN also fails the maximum when no minimum is given.
  if (maximum && !(x <= *maximum)) reject(name + " must be at most " + bound_text(*maximum));
}

void _require_int(const ConfigMap& config, std::string_view key, std::optional<double> minimum) {
  const ConfigMap& v = value_of(config, key);
  const std::string name(key);
  if (!is_integer(v)) reject(name + " must be an integer");
  // Values are compared as doubles; e.g. camera_index -1 is rejected with "camera_index must be at
  // least 0".
  if (minimum && !(v.get<double>() >= *minimum)) reject(name + " must be at least " + bound_text(*minimum));
}

void _upgrade_accuracy_profile(ConfigMap& config) {
  const ConfigMap& stored = value_of(config, "accuracy_profile_version");
  // Anything but an integer (true, 2.0, "2", null) counts as the first profile.
  const bool current = is_integer(stored) && stored.get<double>() >= static_cast<double>(kCurrentProfileVersion);
  if (current) return;

  const ConfigMap& calibration = value_of(config, "calibration");
  // enabled is tested for truthiness, not type, so 1 or a non-empty string also counts as
  // calibrated here.
  if (calibration.is_object() && truthy(value_of(calibration, "enabled"))) {
    // A calibrated user keeps every value.
    config["accuracy_profile_version"] = kCurrentProfileVersion;
    return;
  }
  for (const auto& legacy : kLegacyProfile) {
    const std::string key(legacy.key);
    // A missing key, or one still holding its profile 1 value, takes the current default; any
    // other value stays. E.g. pinch_threshold 0.045 becomes 0.04, while 0.05 stays.
    if (!has_key(config, key) || numerically_equal(config[key], legacy.value)) config[key] = default_value(key);
  }
  if (value_of(config, "calibration").is_object()) {
    ConfigMap& cal = config["calibration"];
    const ConfigMap& defaults = default_value("calibration");
    // The five calibration thresholds are reset whatever they held, since this branch runs only
    // for uncalibrated maps.
    for (std::string_view key : kThresholdKeys) cal[std::string(key)] = defaults.at(std::string(key));
  }
  config["accuracy_profile_version"] = kCurrentProfileVersion;
}

void _fallback_invalid_reliability_values(ConfigMap& config) {
  for (const auto& range : kRepairRanges) {
    const std::string key(range.key);
    // Example: gesture_stability_frames 2.5 fails the integer test and becomes 4, and
    // min_gesture_confidence 1.2 exceeds 1 and becomes 0.75.
    if (!in_range(value_of(config, key), range.integer, range.minimum, range.inclusive_minimum, range.maximum))
      config[key] = default_value(key);
  }
  for (const auto& pair : kCooldownPairs) {
    const std::string seconds_key(pair.seconds_key);
    // The milliseconds key steers its cooldown only while the seconds key holds its default.
    if (numerically_equal(value_of(config, seconds_key), default_value(seconds_key).get<double>()))
      config[seconds_key] = value_of(config, pair.ms_key).get<double>() / 1000.0;
  }
}

bool _valid_calibration(const ConfigMap& calibration) {
  // A non-number threshold makes the whole calibration unusable.
  const auto usable = [&](std::string_view key, bool strictly_positive) {
    const ConfigMap& v = value_of(calibration, key);
    if (!is_number(v)) return false;
    const double x = v.get<double>();
    return strictly_positive ? x > 0 : x >= 0;
  };
  // pinch_threshold and palm_openness_threshold must be above 0; the other three may be 0.
  return usable("pinch_threshold", true) && usable("finger_raise_margin", false) &&
         usable("thumb_raise_margin", false) && usable("fist_curl_threshold", false) &&
         usable("palm_openness_threshold", true);
}

void _validate_calibration(ConfigMap& config) {
  _require_mapping(config, "calibration");
  ConfigMap& calibration = config["calibration"];
  // operator[] inserts a null enabled when it is absent, which is then set to false.
  if (!calibration["enabled"].is_boolean()) calibration["enabled"] = false;
  const ConfigMap& defaults = default_value("calibration");

  // Example: enabled with pinch_threshold 0.03 copies 0.03 and the other four thresholds over the
  // top-level keys, overriding whatever they held.
  if (calibration["enabled"].get<bool>()) {
    if (_valid_calibration(calibration)) {
      for (std::string_view key : kThresholdKeys) config[std::string(key)] = calibration[std::string(key)];
      return;
    }
    // Enabled but unusable: back to the default thresholds everywhere.
    calibration = defaults;
    calibration["enabled"] = false;
    for (std::string_view key : kThresholdKeys) config[std::string(key)] = default_value(key);
    return;
  }
  // Disabled: missing thresholds are filled from the defaults, and the section's own values stay
  // but are not applied.
  calibration = _deep_merge(defaults, calibration);
  calibration["enabled"] = false;
}

void _validate_diagnostics(ConfigMap& config) {
  _require_mapping(config, "diagnostics");
  const ConfigMap& diagnostics = config["diagnostics"];
  for (std::string_view key : {"local_logging_enabled", "debug_logging_enabled", "remote_crash_reporting_enabled",
                               "share_diagnostics_prompt_enabled"}) {
    if (!value_of(diagnostics, key).is_boolean())
      reject("diagnostics." + std::string(key) + " must be a boolean");
  }
  // The loop above guarantees a boolean here, so get<bool> cannot throw.
  if (diagnostics["remote_crash_reporting_enabled"].get<bool>())
    reject("diagnostics.remote_crash_reporting_enabled must remain false");
}

ConfigMap& validate_config(ConfigMap& config) {
  if (!config.is_object()) reject("Config must be a JSON object");
  // Migration and repair come before any check, so repaired keys already meet their check ranges;
  // only NaN, which in_range lets through, can still fail them.
  _upgrade_accuracy_profile(config);
  _fallback_invalid_reliability_values(config);
  // Always passes after migration, which writes the current version whenever the stored one is not
  // an integer at or above it.
  _require_int(config, "accuracy_profile_version", 1);
  _require_int(config, "camera_index", 0);
  require_bool(config, "mirror_camera");
  require_bool(config, "invert_cursor_x");

  // Keys not in the repair table, such as pinch_threshold or cursor_smoothing_alpha, are rejected
  // here with a ValueError instead of being repaired.
  static const std::array<NumberCheck, 11> kTuning = {{
      {"pinch_threshold", 0, false, std::nullopt},
      {"finger_raise_margin", 0, true, std::nullopt},
      {"thumb_raise_margin", 0, true, std::nullopt},
      {"fist_curl_threshold", 0, true, std::nullopt},
      {"palm_openness_threshold", 0, false, std::nullopt},
      {"cursor_smoothing_alpha", 0, false, 1.0},
      {"click_cooldown_seconds", 0, true, std::nullopt},
      {"scroll_cooldown_seconds", 0, true, std::nullopt},
      {"hotkey_cooldown_seconds", 0, true, std::nullopt},
      {"max_cursor_jump_px", 1, true, std::nullopt},
      {"cursor_dead_zone_px", 0, true, std::nullopt},
  }};
  for (const auto& c : kTuning) _require_number(config, c.key, c.minimum, c.maximum, c.inclusive_minimum);

  _require_int(config, "gesture_stability_frames", 1);

  static const std::array<NumberCheck, 8> kTiming = {{
      {"pinch_dwell_ms", 0, true, std::nullopt},
      {"emergency_dwell_ms", 1, true, std::nullopt},
      {"click_cooldown_ms", 0, true, std::nullopt},
      {"scroll_cooldown_ms", 0, true, std::nullopt},
      {"hotkey_cooldown_ms", 0, true, std::nullopt},
      {"min_gesture_confidence", 0, true, 1.0},
      {"scroll_sensitivity", 0, true, std::nullopt},
      {"emergency_hold_seconds", 0, false, std::nullopt},
  }};
  for (const auto& c : kTiming) _require_number(config, c.key, c.minimum, c.maximum, c.inclusive_minimum);

  _require_mapping(config, "hotkeys");
  _require_mapping(config, "gestures");
  _validate_diagnostics(config);
  // The normalized form returned by validate_gesture_mapping replaces the stored mapping.
  config["gesture_mappings"] = mapping_to_json(validate_gesture_mapping(value_of(config, "gesture_mappings")));
  // Runs after the range checks, so calibrated thresholds reach the top-level keys checked only by
  // _valid_calibration.
  _validate_calibration(config);
  // config["hotkeys"] is known to exist here because _require_mapping passed above.
  for (std::string_view key : {"enable", "pause", "escape"}) require_string(config["hotkeys"], "hotkeys", key);
  for (std::string_view key : {"index_up", "pinch", "two_fingers", "fist", "open_palm"})
    require_string(config["gestures"], "gestures", key);
  return config;
}

}  // namespace darrowin
