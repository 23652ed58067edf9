#pragma once
// Where the program finds its read-only resources and keeps the user's files.
//
// Two ways of running: the installed build and a run from the source tree. `cmake --install`
// places the marker file PACKAGED_MARKER_NAME beside the executable; its presence there
// makes a run "frozen" (installed). The installed build's resources live in
// <prefix>/share/tavrix (the executable being <prefix>/bin/...); a source run takes its
// resources from the source checkout (where darrowin/assets/ and release/ are).
//
// Nothing here creates a directory or tests whether a path exists (except the marker),
// and nothing is cached: the environment is read at every call.
#include <filesystem>

namespace darrowin {

namespace paths {
inline constexpr const char* APP_NAME = "Darrowin";           // folder under %APPDATA% on Windows
inline constexpr const char* HOME_FOLDER_NAME = ".darrowin";  // folder under the home directory elsewhere
inline constexpr const char* CONFIG_FILE_NAME = "config.json";
inline constexpr const char* LOG_FOLDER_NAME = "logs";
inline constexpr const char* PACKAGED_MARKER_NAME = "tavrix.packaged";
}  // namespace paths

// True when the running executable has the installed-build marker beside it.
bool is_frozen();

// The application directory: the executable's directory when installed, else the source
// checkout root (the directory holding darrowin/). Absolute, symbolic links resolved.
std::filesystem::path get_app_dir();

// The resource root joined with `relative_path`: <prefix>/share/tavrix when installed,
// the application directory in a source run.
std::filesystem::path get_resource_path(const std::filesystem::path& relative_path);

// %APPDATA%\Darrowin on Windows when APPDATA is set and not empty, else <home>/.darrowin.
// Throws std::runtime_error when no home directory can be determined.
std::filesystem::path get_user_config_dir();

// The user configuration directory joined with "config.json".
std::filesystem::path get_user_config_path();

// The user configuration directory joined with "logs".
std::filesystem::path get_user_log_dir();

}  // namespace darrowin
