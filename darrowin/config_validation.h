#pragma once
// Validation and migration of the configuration map: migrates the old accuracy profile,
// silently repairs the tuning keys, derives the seconds cooldowns, checks every key and
// puts calibrated thresholds in force. What cannot be repaired is rejected with a
// ValueError whose message names the key and the rule.
#include <optional>
#include <string>
#include <string_view>

#include "darrowin/config_map.h"

namespace darrowin {

// Validates `config` in place and returns it; throws ValueError at the first failed check
// (the map may already hold the migration and repairs made before it).
ConfigMap& validate_config(ConfigMap& config);

// A new object: `base` with `overrides` merged over it, objects recursively; lists and other
// values replace whole. Keys keep their places; new keys go to the end. Neither input changes.
ConfigMap _deep_merge(const ConfigMap& base, const ConfigMap& overrides);

// Throws "{key} must be a JSON object" unless config[key] is an object.
void _require_mapping(const ConfigMap& config, std::string_view key);

// Throws unless config[key] is a number (never a boolean) within the bounds; the minimum is
// tested first, inclusive unless `inclusive_minimum` is false.
void _require_number(const ConfigMap& config, std::string_view key, std::optional<double> minimum = std::nullopt,
                     std::optional<double> maximum = std::nullopt, bool inclusive_minimum = true);

// Throws unless config[key] is an integer (never a boolean or 4.0) of at least `minimum`.
void _require_int(const ConfigMap& config, std::string_view key, std::optional<double> minimum = std::nullopt);

// Migrates a map of accuracy profile 1 to the current profile.
void _upgrade_accuracy_profile(ConfigMap& config);

// Replaces invalid tuning values by their fallbacks and derives the seconds cooldowns
// from the milliseconds ones while the seconds keys hold their defaults.
void _fallback_invalid_reliability_values(ConfigMap& config);

// True when the five thresholds of a calibration object are usable.
bool _valid_calibration(const ConfigMap& calibration);

// Normalizes the calibration section and, when it is enabled and usable, copies its
// thresholds over the top-level keys. Throws only when `calibration` is not an object.
void _validate_calibration(ConfigMap& config);

// Throws unless the diagnostics section holds four booleans and remote reporting is off.
void _validate_diagnostics(ConfigMap& config);

}  // namespace darrowin
