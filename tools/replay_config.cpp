#include "replay_config.h"

#include <fstream>
#include <sstream>

#include "command_registry.h"
#include "darrowin/config_defaults.h"

namespace tavrix_dev {

darrowin::ConfigMap load_replay_config(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError{path + ": cannot be read"};
  std::stringstream text;
  text << file.rdbuf();
  darrowin::ConfigMap loaded;
  try {
    loaded = darrowin::ConfigMap::parse(text.str());
  } catch (const darrowin::ConfigMap::exception& e) {
    throw UsageError{path + ": not valid JSON: " + e.what()};
  }
  if (!loaded.is_object()) throw UsageError{path + ": the configuration must be a JSON object"};
  darrowin::ConfigMap config = darrowin::DEFAULT_CONFIG;
  for (auto it = loaded.begin(); it != loaded.end(); ++it) config[it.key()] = it.value();
  return config;
}

}  // namespace tavrix_dev
