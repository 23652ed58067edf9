#include "replay_config.h"

#include <filesystem>

#include "command_registry.h"
#include "darrowin/config_store.h"
#include "darrowin/json_reader.h"

namespace tavrix_dev {

darrowin::ConfigMap load_replay_config(const std::string& path) {
  // load_config treats a missing file as "use the defaults"; on a command line it is a typo.
  if (!std::filesystem::is_regular_file(path)) throw UsageError{path + ": no such file"};
  try {
    return darrowin::load_config(path);
  } catch (const darrowin::JsonReadError& e) {
    throw UsageError{e.what()};
  }
}

}  // namespace tavrix_dev
