#pragma once
// Reads a zip archive back whole (libzip), for tests of the diagnostics bundle.
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrix_test {

struct ZipEntry {
  std::string name;
  int method = -1;  // ZIP_CM_DEFLATE (8) for deflated entries
  std::string data;
};

// The entries of the archive at `path` in archive order; throws when it is not a complete,
// consistent zip file.
inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!archive) throw std::runtime_error("not a readable zip archive (libzip error " + std::to_string(code) + ")");
  std::vector<ZipEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    ZipEntry entry{st.name, st.comp_method, std::string(st.size, '\0')};
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    const zip_int64_t n = file ? zip_fread(file, entry.data.data(), st.size) : -1;
    if (file) zip_fclose(file);
    if (n != static_cast<zip_int64_t>(st.size)) {
      zip_discard(archive);
      throw std::runtime_error("entry " + entry.name + " cannot be read");
    }
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return entries;
}

inline std::vector<std::string> zip_names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The data of the entry `name`; throws when there is none.
inline const std::string& zip_data(const std::vector<ZipEntry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return e.data;
  throw std::runtime_error("no entry " + name);
}

}  // namespace tavrix_test
