#pragma once
// The configuration module: the defaults table, the default file location, validation
// (config_validation.h) and the file store (config_store.h).
#include <filesystem>

#include "darrowin/config_defaults.h"
#include "darrowin/config_map.h"
#include "darrowin/config_store.h"
#include "darrowin/config_validation.h"

namespace darrowin {

// The user's configuration file: config.json in the user configuration directory.
std::filesystem::path default_config_path();

}  // namespace darrowin
