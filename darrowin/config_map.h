#pragma once
// The configuration map: an ordered JSON object tree. Objects keep insertion order,
// integers and non-integer numbers stay apart, copies are deep.
#include <nlohmann/json.hpp>

namespace darrowin {

using ConfigMap = nlohmann::ordered_json;

}  // namespace darrowin
