#pragma once
// The defaults table of the configuration: every key with its default, in file order.
#include "darrowin/config_map.h"

namespace darrowin {

// The 29 top-level keys with their defaults. Read-only: take a copy before changing it.
extern const ConfigMap& DEFAULT_CONFIG;

}  // namespace darrowin
