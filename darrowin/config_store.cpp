/*
 * Reads configuration files into validated maps and writes maps back through an atomic replace.
 * Loading goes through read_json_file or parse_json_file_text and then from_parsed, which merges
 * the parsed object over DEFAULT_CONFIG, marks a file without a profile version as profile 1 and
 * runs validate_config. Saving validates a copy, then write_config_file creates the parent
 * directories and passes the written_form text to write_file_atomically. That function creates a
 * uniquely named temporary beside the target, writes and flushes it, and renames it over the
 * target; on POSIX it then syncs the directory. On any failure the temporary is removed and a
 * filesystem_error is thrown.
 */
#include "darrowin/config_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "darrowin/config.h"
#include "darrowin/errors.h"
#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"

namespace darrowin {
namespace fs = std::filesystem;
namespace {

// An empty optional means the user's default file; a given path is used as it stands.
fs::path or_default(const OptionalPath& path) { return path ? *path : default_config_path(); }

void create_parent_dirs(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent and needs no directory.
  if (!parent.empty()) fs::create_directories(parent);
}

void write_config_file(const fs::path& path, const ConfigMap& config) {
  create_parent_dirs(path);
  write_file_atomically(path, written_form(config, PLATFORM_NEWLINE));
}

// A name beside `target` that no other writer in this or another process picks.
fs::path temporary_name(const fs::path& target, int attempt) {
  // The counter separates names picked within one process, the process id separates processes, and
  // attempt separates retries after a clash.
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  fs::path tmp = target;
  // Example: target config.json, pid 42, counter 0, a stamp ending in 123456 and attempt 0 give
  // .config.json.tmp-42-0-123456-0 in the target's directory, so the later rename stays on one
  // file system.
  tmp.replace_filename("." + target.filename().string() + ".tmp-" + std::to_string(pid) + "-" +
                       std::to_string(counter++) + "-" + std::to_string(stamp % 1000000) + "-" +
                       std::to_string(attempt));
  return tmp;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error(what, path, ec);
}

#ifdef _WIN32
std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }
#else
std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }
#endif

// The parsed file merged over the defaults and validated.
ConfigMap from_parsed(const ConfigMap& parsed, const fs::path& origin) {
  if (!parsed.is_object()) throw ValueError("Config file must contain a JSON object: " + origin.string());
  // The merge keeps every default key the file lacks, so a partial file still yields a complete
  // map.
  ConfigMap merged = _deep_merge(DEFAULT_CONFIG, parsed);
  // Files written before the profile version existed are profile 1 and get migrated.
  if (!parsed.contains("accuracy_profile_version")) merged["accuracy_profile_version"] = 1;
  validate_config(merged);
  return merged;
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view text) {
  // Write through a symbolic link to its target rather than replacing the link.
  std::error_code ec;
  // An error from is_symlink counts as not a link, and the path is then used as given.
  const fs::path target = fs::is_symlink(path, ec) ? fs::weakly_canonical(path) : path;
#ifdef _WIN32
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // Up to eight names are tried; only a name clash moves on to the next name, and any other error
  // stops at once.
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = temporary_name(target, attempt);
    // CREATE_NEW fails on an existing name, so a temporary left by another writer is never opened.
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) fail("cannot create a temporary file", tmp, last_error());
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    DWORD written = 0;
    // WriteFile takes a DWORD length, so the text goes in chunks of at most 1 GiB, each pass
    // resuming after the bytes actually written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    ok = WriteFile(h, text.data() + done, chunk, &written, nullptr) != 0;
    done += written;
  }
  ok = ok && FlushFileBuffers(h) != 0;
  // The error is captured before CloseHandle, which could otherwise overwrite GetLastError.
  const std::error_code write_ec = ok ? std::error_code() : last_error();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    fail("cannot write", tmp, write_ec);
  }
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move has been flushed to disk.
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::error_code move_ec = last_error();
    DeleteFileW(tmp.c_str());
    fail("cannot replace", target, move_ec);
  }
#else
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = temporary_name(target, attempt);
    // O_EXCL makes creation fail on an existing name; the 0666 mode is narrowed by the umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail("cannot create a temporary file", tmp, last_errno());
  // The replacement keeps the permissions of the file it replaces.
  struct stat old {};
  // When the target exists its permission bits carry over; a failing stat or fchmod leaves the
  // umask-derived mode.
  if (::stat(target.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
  std::error_code write_ec;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried from the same offset.
      if (errno == EINTR) continue;
      write_ec = last_errno();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync runs only when every byte was written, close always runs so the descriptor is released,
  // and the first error recorded is the one reported.
  if (!write_ec && ::fsync(fd) != 0) write_ec = last_errno();
  if (::close(fd) != 0 && !write_ec) write_ec = last_errno();
  if (write_ec) {
    ::unlink(tmp.c_str());
    fail("cannot write", tmp, write_ec);
  }
  // Within one file system rename replaces the target atomically, so readers see either the old
  // file or the complete new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::error_code rename_ec = last_errno();
    ::unlink(tmp.c_str());
    fail("cannot replace", target, rename_ec);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
#endif
}

ConfigMap load_config(const OptionalPath& path) {
  const fs::path config_path = or_default(path);
  std::error_code ec;
  // Only a clear "no such file" means defaults; any other doubt goes on to the read, which
  // reports it.
  if (!fs::exists(config_path, ec) && !ec) {
    // A copy, because validation works in place and DEFAULT_CONFIG is read-only.
    ConfigMap defaults = DEFAULT_CONFIG;
    return validate_config(defaults);
  }
  // Unlike a missing file, an existing file without accuracy_profile_version goes through the
  // profile 1 migration.
  return from_parsed(read_json_file(config_path), config_path);
}

ConfigMap load_config_text(std::string_view bytes, const fs::path& origin) {
  return from_parsed(parse_json_file_text(bytes, origin), origin);
}


fs::path save_config(const fs::path& path, const ConfigMap& config) {
  create_parent_dirs(path);
  // Validation works on a copy so the caller's map stays unchanged even when validation throws
  // partway.
  ConfigMap validated = config;
  validate_config(validated);
  write_config_file(path, validated);
  return path;
}

fs::path save_default_config(const OptionalPath& path) {
  const fs::path config_path = or_default(path);
  // The defaults are written as they stand, without running validation.
  write_config_file(config_path, DEFAULT_CONFIG);
  return config_path;
}

fs::path ensure_config(const OptionalPath& path) {
  const fs::path config_path = or_default(path);
  std::error_code ec;
  // An error from exists counts as no file, so the defaults are written and any real problem
  // surfaces as a write failure.
  if (!fs::exists(config_path, ec)) save_default_config(config_path);
  return config_path;
}

std::optional<fs::path> backup_invalid_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  // Wall-clock Unix seconds, so two backups of one file within the same second share a name.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path backup = path;
  backup.replace_filename(path.filename().string() + ".invalid-" + std::to_string(seconds));
  // Without an error_code argument, a failed rename throws filesystem_error.
  fs::rename(path, backup);
  return backup;
}

}  // namespace darrowin
