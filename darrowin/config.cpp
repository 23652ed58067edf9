/*
 * Returns get_user_config_path() as the default configuration file location.
 */
#include "darrowin/config.h"

#include "darrowin/paths.h"

namespace darrowin {

std::filesystem::path default_config_path() { return get_user_config_path(); }

}  // namespace darrowin
