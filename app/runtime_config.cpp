#include "app/runtime_config.h"

#include <exception>

#include "darrowin/config.h"
#include "darrowin/logging_setup.h"

namespace darrowin {

RuntimeConfig load_runtime_config(const OptionalPath& path) {
  const std::filesystem::path config_path = path ? *path : default_config_path();
  std::string message;
  try {
    ensure_config(config_path);
    ConfigMap config = load_config(config_path);
    save_config(config_path, config);  // rewrites the file migrated, repaired and complete
    return {config_path, std::move(config), std::nullopt, std::nullopt};
  } catch (const std::exception& e) {
    log_exception(*get_logger("app"), "Configuration load failed; using defaults");
    message = e.what();
  }
  // Outside the handler: a failure of the recovery itself propagates to the caller.
  RuntimeConfig result{config_path, DEFAULT_CONFIG, message, backup_invalid_config(config_path)};
  ensure_config(config_path);
  return result;
}

}  // namespace darrowin
