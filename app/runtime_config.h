#pragma once
// The start-up load of the configuration: whatever is wrong with the file, the application
// starts with a usable configuration and a file in normalized form.
#include <filesystem>
#include <optional>
#include <string>

#include "darrowin/config_map.h"
#include "darrowin/config_store.h"

namespace darrowin {

struct RuntimeConfig {
  std::filesystem::path path;
  ConfigMap config;
  std::optional<std::string> error;                 // shown to the user as a warning
  std::optional<std::filesystem::path> backup;      // where the unusable file was moved
};

// Ensures the file exists, loads it and writes it back normalized. When any of that fails,
// logs the error on the `app` logger, moves the file aside, writes a default file and
// returns the defaults with the error's message. Throws only when that recovery fails.
RuntimeConfig load_runtime_config(const OptionalPath& path = std::nullopt);

}  // namespace darrowin
