#pragma once
// The configuration map: an ordered JSON object tree. Objects keep insertion order,
// integers and non-integer numbers stay apart, copies are deep.
#include <nlohmann/json.hpp>

namespace darrowin {

using ConfigMap = nlohmann::ordered_json;

// `config[key]` as a real number, or `fallback` when the key is missing or not a number.
inline double real_or(const ConfigMap& config, const char* key, double fallback) {
  const auto it = config.find(key);
  return it != config.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace darrowin
