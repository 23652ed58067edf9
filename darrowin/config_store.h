#pragma once
// The configuration file: reading it into a validated map, writing maps back in the
// written form (2-space indent, keys in map order, ASCII only, one final line break),
// writing the defaults, and moving an unusable file aside. Every write replaces the file
// atomically: a temporary file in the same directory, flushed to disk, renamed over it.
//
// Errors: JsonReadError (json_reader.h) for a file that cannot be read, decoded or parsed;
// ValueError for a top-level value that is not an object or a validation rejection;
// std::filesystem::filesystem_error for a failed write or rename.
#include <filesystem>
#include <optional>
#include <string_view>

#include "darrowin/config_map.h"

namespace darrowin {

using OptionalPath = std::optional<std::filesystem::path>;

// The validated configuration from `path` (default: default_config_path()). A missing file
// gives the validated defaults and creates nothing.
ConfigMap load_config(const OptionalPath& path = std::nullopt);

// The validated configuration in `bytes`, the content of a configuration file, read as
// load_config reads a file; `origin` names the file in messages.
ConfigMap load_config_text(std::string_view bytes, const std::filesystem::path& origin);

// Validates a copy of `config` and writes it to `path`, creating missing parent directories.
// A rejection throws before the file is touched; `config` itself never changes.
std::filesystem::path save_config(const std::filesystem::path& path, const ConfigMap& config);

// Writes DEFAULT_CONFIG to `path` (default: default_config_path()).
std::filesystem::path save_default_config(const OptionalPath& path = std::nullopt);

// Writes the defaults when no file exists at `path`; returns the path.
std::filesystem::path ensure_config(const OptionalPath& path = std::nullopt);

// Renames the file at `path` to "<name>.invalid-<unix seconds>" in the same directory
// (replacing a file of that name) and returns the new path; nullopt when there is no file.
std::optional<std::filesystem::path> backup_invalid_config(const std::filesystem::path& path);

// Writes `text` to `path` atomically: a temporary file beside it, flushed to disk, then
// renamed over it. Throws std::filesystem::filesystem_error on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace darrowin
