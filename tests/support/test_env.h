/*
 * TempDir and ScopedEnv each undo their change in their destructor, so a failing expectation still
 * leaves the file system and the environment as they were. Both are non-copyable, because a copy
 * would undo the same change twice. The file helpers read and write bytes unchanged in binary
 * mode, and write_file creates missing parent folders first.
 */
#pragma once
// Test helpers: a temporary directory removed afterwards, environment variables restored
// afterwards, and whole-file reads and writes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace tavrix_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The folder name joins two random_device draws under the system temporary directory.
    _path = fs::temp_directory_path() / ("tavrix-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(_path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return _path; }
  fs::path operator/(const fs::path& p) const { return _path / p; }

 private:
  fs::path _path;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : _name(std::move(name)) {
    // The old value is saved only when the variable is set; otherwise _old stays empty and the
    // destructor unsets the variable again.
    if (const char* old = std::getenv(_name.c_str())) _old = old;
    set(value);
  }
  ~ScopedEnv() { set(_old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    // An overwrite flag of 1 replaces any existing value.
    if (value) ::setenv(_name.c_str(), value->c_str(), 1);
    else ::unsetenv(_name.c_str());
  }
  std::string _name;
  std::optional<std::string> _old;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses around the first iterator keep this from parsing as a function
  // declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Paths are resolved against the data folder given at compile time.
inline fs::path testdata(const std::string& relative) { return fs::path(TAVRIX_TESTDATA_DIR) / relative; }

}  // namespace tavrix_test
