#pragma once
// The diagnostics summary and the diagnostics bundle: a description of the running
// application, and a zip archive of summaries, the redacted configuration and the
// sanitized logs, that the user exports and may choose to share. Nothing here sends
// anything anywhere, and nothing in the bundle holds frames, landmarks or home paths.
#include <array>
#include <ctime>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "darrowin/config_map.h"
#include "darrowin/reliability.h"

struct zip;  // libzip's archive handle (zip_t)

namespace darrowin {

// Log files with these extensions (compared lowercased) never go into a bundle.
inline constexpr std::array<std::string_view, 11> FORBIDDEN_SUFFIXES = {
    ".avi", ".bmp", ".gif", ".jpeg", ".jpg", ".mkv", ".mov", ".mp4", ".png", ".webm", ".webp"};

// A zip archive being written: entries are deflated and kept in the order added. Nothing
// reaches the disk until close(), which writes every entry added so far and replaces any
// file at the path; an archive destroyed without close() leaves the disk untouched.
class BundleArchive {
 public:
  // Throws std::runtime_error when the archive cannot be set up.
  explicit BundleArchive(const std::filesystem::path& path);
  ~BundleArchive();
  BundleArchive(const BundleArchive&) = delete;
  BundleArchive& operator=(const BundleArchive&) = delete;

  // Adds the entry `name` (UTF-8) holding `bytes`. Throws std::runtime_error on failure.
  void add(const std::string& name, std::string bytes);

  // Writes the archive to its path. Throws std::runtime_error when it cannot be written.
  void close();

 private:
  ::zip* _zip = nullptr;
  std::filesystem::path _path;
  // libzip reads entry data only at close: the bytes live here until then.
  std::deque<std::string> _contents;
};

// The environment summary: os, system, release, architecture, runtime_version,
// app_version and frozen, in this order; built anew at every call.
ConfigMap privacy_safe_environment_summary();

// The eight settings reported beside the reliability counters, in report order.
inline constexpr std::array<const char*, 8> RELIABILITY_SETTING_KEYS = {
    "gesture_stability_frames", "pinch_dwell_ms",     "emergency_dwell_ms", "click_cooldown_ms",
    "scroll_cooldown_ms",       "hotkey_cooldown_ms", "max_cursor_jump_px", "min_gesture_confidence"};

// Those settings copied from `config` as stored (a missing one from DEFAULT_CONFIG).
ConfigMap reliability_settings(const ConfigMap& config);

// The configuration's calibration.enabled as a boolean (false when missing).
bool calibration_enabled(const ConfigMap& config);

// The diagnostics summary in its own key order; "reliability" only when `reliability_metrics`
// is given. Paths are shown with the home directory replaced by a placeholder.
ConfigMap build_diagnostics_summary(const std::filesystem::path& config_path, const std::string& camera_status,
                                    const std::string& tracker_status, const std::string& control_status,
                                    bool calibration_enabled, const std::string& mapping_status,
                                    bool debug_logging_enabled,
                                    const ReliabilityMetrics* reliability_metrics = nullptr);

// "Darrowin-Diagnostics-<version>-YYYYmmdd-HHMMSS.zip" for `timestamp` as given (no time zone
// conversion), or for the current time in UTC when none is given.
std::string diagnostics_filename(std::optional<std::tm> timestamp = std::nullopt);

// Writes the diagnostics bundle to `output_path` (creating its parent folders) and returns
// that path. Every failure propagates: one before the archive is written leaves no new file;
// one while entries are gathered (an unreadable log) leaves the archive with the entries so far.
std::filesystem::path export_diagnostics_bundle(const std::filesystem::path& output_path,
                                                const std::filesystem::path& config_path,
                                                const std::string& camera_status, const std::string& tracker_status,
                                                const std::string& control_status, bool calibration_enabled,
                                                const std::string& mapping_status, bool debug_logging_enabled,
                                                const ReliabilityMetrics* metrics = nullptr,
                                                const ConfigMap& reliability_settings = nullptr);

// The configuration file as load_config returns it now; a copy of DEFAULT_CONFIG when it
// cannot be loaded for any reason. Never throws.
ConfigMap _read_config(const std::filesystem::path& config_path);

// The JSON entry form: keys sorted by code point at every level, 2-space indent, ASCII only,
// one final line feed.
std::string _bundle_json_text(const ConfigMap& value);

// Adds the entry `name` holding `value` in the JSON entry form.
void _write_json(BundleArchive& archive, const std::string& name, const ConfigMap& value);

// Adds "logs/<name>" for every app.log* file of the log directory (sorted by name) whose
// extension is not forbidden, as sanitized UTF-8 text with line feeds. Nothing when the
// directory does not exist; throws when a log file cannot be read.
void _write_logs(BundleArchive& archive);

// The sanitized text of a log file's bytes: decoded as UTF-8 (U+FFFD for undecodable bytes),
// split into lines, each line's home-directory paths shortened and its text redacted, joined
// with line feeds and ending with one when not empty.
std::string _sanitized_log_text(std::string_view bytes);

}  // namespace darrowin
