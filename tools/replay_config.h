#pragma once
// The configuration a replay runs with.
#include <string>

#include "darrowin/config_map.h"

namespace tavrix_dev {

// The configuration in `path`, validated as the application loads it. Throws UsageError when
// the file cannot be read or parsed; a ValueError when validation rejects it.
darrowin::ConfigMap load_replay_config(const std::string& path);

}  // namespace tavrix_dev
