#include "darrowin/paths.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>

#include <cstdlib>
#else
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

#ifndef TAVRIX_SOURCE_ROOT
#error "TAVRIX_SOURCE_ROOT must name the source checkout (set by darrowin/CMakeLists.txt)"
#endif

namespace darrowin {
namespace fs = std::filesystem;
namespace {

// Absolute with symbolic links resolved; a path that does not exist (yet) is still made
// absolute and resolved as far as it exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? fs::absolute(p) : out;
}

// The running executable, or an empty path when the system does not tell.
fs::path executable_path() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
#endif
}

fs::path executable_dir() { return executable_path().parent_path(); }

fs::path home_dir() {
#ifdef _WIN32
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return fs::path(profile);
  const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
  const wchar_t* home = _wgetenv(L"HOMEPATH");
  if (drive && *drive && home && *home) return fs::path(std::wstring(drive) + home);
  throw std::runtime_error("Cannot determine the home directory: USERPROFILE is not set");
#else
  // An empty or relative HOME would put the user's files under whatever the current
  // directory happens to be; the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute()) return fs::path(home);
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc == 0 && found && found->pw_dir && *found->pw_dir && fs::path(found->pw_dir).is_absolute())
    return fs::path(found->pw_dir);
  throw std::runtime_error(
      "Cannot determine the home directory: HOME is not set and the password database has no home "
      "directory for this user");
#endif
}

}  // namespace

bool is_frozen() {
  const fs::path dir = executable_dir();
  if (dir.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(dir / paths::PACKAGED_MARKER_NAME, ec);
}

fs::path get_app_dir() {
  if (is_frozen()) return resolved(executable_dir());
  return resolved(fs::path(TAVRIX_SOURCE_ROOT));
}

fs::path get_resource_path(const fs::path& relative_path) {
  const fs::path root = is_frozen() ? resolved(executable_dir() / ".." / "share" / "tavrix") : get_app_dir();
  return root / relative_path;
}

fs::path get_user_config_dir() {
#ifdef _WIN32
  if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata)
    return fs::path(appdata) / paths::APP_NAME;
#endif
  return home_dir() / paths::HOME_FOLDER_NAME;
}

fs::path get_user_config_path() { return get_user_config_dir() / paths::CONFIG_FILE_NAME; }

fs::path get_user_log_dir() { return get_user_config_dir() / paths::LOG_FOLDER_NAME; }

}  // namespace darrowin
