#include "darrowin/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <zip.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/utsname.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif
#endif

#include "darrowin/config_defaults.h"
#include "darrowin/config_store.h"
#include "darrowin/json_writer.h"
#include "darrowin/logging_setup.h"
#include "darrowin/paths.h"
#include "darrowin/redaction.h"
#include "darrowin/version.h"

namespace darrowin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string utf8_name(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// ---- operating system and build -------------------------------------------------------

struct OsInfo {
  std::string os, system, release, architecture;
};

#ifdef _WIN32
OsInfo os_info() {
  OsInfo info;
  info.system = "Windows";
  // GetVersionEx lies to programs without a compatibility manifest; RtlGetVersion does not.
  RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    if (auto get = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"))) get(&version);
  }
  info.release = std::to_string(version.dwMajorVersion);
  const std::string full = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                           "." + std::to_string(version.dwBuildNumber);
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);  // the machine's, not the emulated one of a 32-bit process
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: info.architecture = "AMD64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: info.architecture = "ARM64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: info.architecture = "x86"; break;
    case PROCESSOR_ARCHITECTURE_ARM: info.architecture = "ARM"; break;
    default: info.architecture = "unknown"; break;
  }
  info.os = info.system + "-" + info.release + "-" + full;
  return info;
}
#else
OsInfo os_info() {
  OsInfo info;
  utsname u{};
  if (uname(&u) != 0) return {"unknown", "unknown", "unknown", "unknown"};
  // The node name (the host's name) is left out on purpose: it often carries the user's name.
  info.system = u.sysname;
  info.release = u.release;
  info.architecture = u.machine;
  info.os = info.system + "-" + info.release + "-" + info.architecture;
#if defined(__GLIBC__)
  info.os += std::string("-with-glibc") + gnu_get_libc_version();
#endif
  return info;
}
#endif

// The language level, compiler and standard library this build was made with.
std::string runtime_version() {
  std::string language;
  switch (__cplusplus) {
    case 201703L: language = "C++17"; break;
    case 202002L: language = "C++20"; break;
    case 202302L: language = "C++23"; break;
    default: language = "C++ " + std::to_string(__cplusplus); break;
  }
  std::string compiler;
#if defined(__clang__)
  compiler = "Clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
             std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  compiler = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
             std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  compiler = "MSVC " + std::to_string(_MSC_FULL_VER);
#else
  compiler = "unknown compiler";
#endif
  std::string library;
#if defined(__GLIBCXX__)
  library = "libstdc++ " + std::to_string(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  library = "libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(_MSVC_STL_VERSION)
  library = "MSVC STL " + std::to_string(_MSVC_STL_VERSION);
#else
  library = "unknown library";
#endif
  return language + ", " + compiler + ", " + library;
}

// ---- text of log files and the manifest -------------------------------------------------

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD, the way
// common decoders replace undecodable input.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Continuation bytes and the range the second byte must fall into (no overlongs, no
    // surrogates, nothing above U+10FFFF).
    int need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }  // else: a continuation byte or a byte no UTF-8 text holds
    std::size_t j = i + 1;
    int got = 0;
    while (need > 0 && got < need && j < n) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < (got == 0 ? low : 0x80) || c > (got == 0 ? high : 0xBF)) break;
      ++j;
      ++got;
    }
    if (need > 0 && got == need) out.append(bytes.substr(i, j - i));
    else out += kReplacementCharacter;
    i = j;
  }
  return out;
}

// The lines of valid UTF-8 text, without their breaks: CR LF, CR, LF, VT, FF, the
// separators 1C to 1E, NEL (U+0085) and the Unicode line and paragraph separators each end
// a line; a final break does not start another one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const unsigned c = at(i);
    std::size_t length = 0;
    if (c == '\r') length = at(i + 1) == '\n' ? 2 : 1;
    else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) length = 1;
    else if (c == 0xC2 && at(i + 1) == 0x85) length = 2;
    else if (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) length = 3;
    if (length == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// CR LF and lone CR turned into LF; nothing else changes.
std::string to_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') out += text[i];
    else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// The value of an environment variable as UTF-8, empty when unset.
std::string environment(const char* name) {
#ifdef _WIN32
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  return value ? utf8_name(fs::path(value)) : std::string();
#else
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
#endif
}

// Every occurrence of the user's home folder in `line` replaced by its placeholder, as
// redact_path does for a path that begins with it. Log lines may quote paths (error details,
// file names); the pattern redaction alone leaves a short home path, and the user name in
// it, in clear.
std::string shorten_home_paths(std::string line) {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    std::string home = environment(name);
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    // A root folder ("/", "C:\") would turn every path into the placeholder, and a relative
    // value ("ann") every word that holds it; neither is where the user's files live.
    if (home.empty() || home.back() == ':' || !fs::path(home).is_absolute()) continue;
    const std::string needle = ascii_lower(home);
    const std::string placeholder = std::string("%") + name + "%";
    std::string lowered = ascii_lower(line);
    for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, at)) {
      line.replace(at, needle.size(), placeholder);
      lowered.replace(at, needle.size(), placeholder);
      at += placeholder.size();
    }
  }
  return line;
}

// The whole content of a file. Throws std::filesystem::filesystem_error when it cannot be
// opened or read (a directory, for one, opens on some systems and fails on reading).
std::string read_bytes(const fs::path& path) {
  const auto fail = [&](const char* what, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
  };
#ifdef _WIN32
  std::FILE* raw = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* raw = std::fopen(path.c_str(), "rb");
#endif
  if (!raw) fail("cannot open file", errno);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);
  std::string out;
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) out.append(buffer, n);
  if (std::ferror(file.get())) fail("cannot read file", errno ? errno : EIO);
  return out;
}

// A copy of `value` whose object keys are in code-point order at every level.
ConfigMap with_sorted_keys(const ConfigMap& value) {
  if (value.is_array()) {
    ConfigMap out = ConfigMap::array();
    for (const auto& element : value) out.push_back(with_sorted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<const std::string*, const ConfigMap*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // std::string compares bytes as unsigned: UTF-8 byte order is code-point order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  ConfigMap out = ConfigMap::object();
  for (const auto& [key, member] : members) out[*key] = with_sorted_keys(*member);
  return out;
}

std::string zip_message(zip_t* archive) { return archive ? zip_strerror(archive) : "unknown error"; }

}  // namespace

// ---- the archive ---------------------------------------------------------------------------

BundleArchive::BundleArchive(const fs::path& path) : _path(path) {
  int code = 0;
  _zip = zip_open(utf8_name(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!_zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("Cannot create the archive " + utf8_name(path) + ": " + message);
  }
}

BundleArchive::~BundleArchive() {
  if (_zip) zip_discard(_zip);
}

void BundleArchive::add(const std::string& name, std::string bytes) {
  if (!_zip) throw std::logic_error("the archive " + utf8_name(_path) + " is already closed");
  const std::string& data = _contents.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(_zip, data.data(), data.size(), 0);
  if (!source) throw std::runtime_error("Cannot add " + name + " to the archive: " + zip_message(_zip));
  const zip_int64_t index = zip_file_add(_zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);  // not taken over by the archive
    throw std::runtime_error("Cannot add " + name + " to the archive: " + zip_message(_zip));
  }
  if (zip_set_file_compression(_zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0)
    throw std::runtime_error("Cannot compress " + name + " in the archive: " + zip_message(_zip));
}

void BundleArchive::close() {
  if (!_zip) return;
  // libzip deletes the file at the path when an archive without entries is closed: an
  // archive that received nothing leaves whatever is there in place.
  if (_contents.empty()) {
    zip_discard(_zip);
    _zip = nullptr;
    return;
  }
  if (zip_close(_zip) < 0) {
    const std::string message = zip_message(_zip);
    zip_discard(_zip);
    _zip = nullptr;
    throw std::runtime_error("Cannot write the archive " + utf8_name(_path) + ": " + message);
  }
  _zip = nullptr;
}

// ---- summaries -------------------------------------------------------------------------------

ConfigMap privacy_safe_environment_summary() {
  const OsInfo info = os_info();
  ConfigMap summary = ConfigMap::object();
  summary["os"] = info.os;
  summary["system"] = info.system;
  summary["release"] = info.release;
  summary["architecture"] = info.architecture;
  summary["runtime_version"] = runtime_version();
  summary["app_version"] = APP_VERSION;
  summary["frozen"] = is_frozen();
  return summary;
}

ConfigMap reliability_settings(const ConfigMap& config) {
  ConfigMap settings = ConfigMap::object();
  for (const char* key : RELIABILITY_SETTING_KEYS) settings[key] = config.contains(key) ? config[key] : DEFAULT_CONFIG[key];
  return settings;
}

bool calibration_enabled(const ConfigMap& config) {
  const auto section = config.find("calibration");
  if (section == config.end() || !section->is_object()) return false;
  const auto enabled = section->find("enabled");
  return enabled != section->end() && enabled->is_boolean() && enabled->get<bool>();
}

ConfigMap build_diagnostics_summary(const fs::path& config_path, const std::string& camera_status,
                                    const std::string& tracker_status, const std::string& control_status,
                                    bool calibration_enabled, const std::string& mapping_status,
                                    bool debug_logging_enabled, const ReliabilityMetrics* reliability_metrics) {
  ConfigMap summary = ConfigMap::object();
  summary["app_version"] = APP_VERSION;
  summary["build_type"] = is_frozen() ? "packaged" : "source";
  summary["environment"] = privacy_safe_environment_summary();
  summary["camera_status"] = camera_status;
  summary["hand_tracker_status"] = tracker_status;
  summary["gesture_control_status"] = control_status;
  summary["config_path"] = redact_path(config_path);
  summary["log_path"] = redact_path(get_log_file_path());
  summary["calibration_enabled"] = calibration_enabled;
  summary["gesture_mapping_status"] = mapping_status;
  summary["debug_logging_enabled"] = debug_logging_enabled;
  ConfigMap privacy = ConfigMap::object();
  privacy["local_processing_only"] = true;
  privacy["no_video_recording"] = true;
  privacy["no_automatic_upload"] = true;
  privacy["telemetry_enabled"] = false;
  summary["privacy"] = std::move(privacy);
  if (reliability_metrics) {
    const ReliabilityMetrics& m = *reliability_metrics;
    ConfigMap reliability = ConfigMap::object();
    reliability["frames_processed"] = m.frames_processed;
    reliability["actions_executed"] = m.actions_executed;
    reliability["actions_blocked_count"] = m.actions_blocked_by_safety + m.actions_blocked_by_cooldown;
    reliability["emergency_stop_count"] = m.emergency_stop_count;
    summary["reliability"] = std::move(reliability);
  }
  return summary;
}

std::string diagnostics_filename(std::optional<std::tm> timestamp) {
  if (!timestamp) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    timestamp = utc;
  }
  const std::tm& t = *timestamp;
  // Formatted by hand: strftime's %Y writes years before 1000 with fewer than four digits.
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return std::string("Darrowin-Diagnostics-") + APP_VERSION + "-" + stamp + ".zip";
}

// ---- the bundle ------------------------------------------------------------------------------

ConfigMap _read_config(const fs::path& config_path) {
  try {
    return load_config(config_path);
  } catch (...) {
    return DEFAULT_CONFIG;
  }
}

std::string _bundle_json_text(const ConfigMap& value) { return dump_json(with_sorted_keys(value), 2) + "\n"; }

void _write_json(BundleArchive& archive, const std::string& name, const ConfigMap& value) {
  archive.add(name, _bundle_json_text(value));
}

std::string _sanitized_log_text(std::string_view bytes) {
  const std::string text = decode_utf8(bytes);
  std::string out;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += sanitize_log_line(shorten_home_paths(std::string(line)));
  }
  if (!out.empty()) out += '\n';
  return out;
}

void _write_logs(BundleArchive& archive) {
  const fs::path dir = get_log_dir();
  if (!fs::exists(dir)) return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (utf8_name(entry.path().filename()).rfind("app.log", 0) == 0) files.push_back(entry.path());
  }
  // By name: app.log first, then its backups in number order.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return utf8_name(a.filename()) < utf8_name(b.filename()); });
  for (const fs::path& file : files) {
    const std::string suffix = ascii_lower(utf8_name(file.extension()));
    if (std::find(FORBIDDEN_SUFFIXES.begin(), FORBIDDEN_SUFFIXES.end(), suffix) != FORBIDDEN_SUFFIXES.end()) continue;
    archive.add("logs/" + utf8_name(file.filename()), _sanitized_log_text(read_bytes(file)));
  }
}

fs::path export_diagnostics_bundle(const fs::path& output_path, const fs::path& config_path,
                                   const std::string& camera_status, const std::string& tracker_status,
                                   const std::string& control_status, bool calibration_enabled,
                                   const std::string& mapping_status, bool debug_logging_enabled,
                                   const ReliabilityMetrics* metrics, const ConfigMap& reliability_settings) {
  const fs::path target = output_path;
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  const ConfigMap summary = build_diagnostics_summary(config_path, camera_status, tracker_status, control_status,
                                                      calibration_enabled, mapping_status, debug_logging_enabled,
                                                      metrics);
  const ConfigMap config = sanitize_config(_read_config(config_path));
  const fs::path manifest = get_resource_path("release/RELEASE_MANIFEST.json");

  BundleArchive archive(target);
  try {
    _write_json(archive, "diagnostics_summary.json", summary);
    _write_json(archive, "environment_summary.json", privacy_safe_environment_summary());
    _write_json(archive, "config_redacted.json", config);
    ConfigMap calibration = ConfigMap::object();
    calibration["calibration"] = config.contains("calibration") ? config["calibration"] : ConfigMap::object();
    _write_json(archive, "calibration_summary.json", calibration);
    if (metrics) {
      const char* calibration_status = calibration_enabled ? "calibrated" : "using_defaults";
      _write_json(archive, "reliability_summary.json",
                  metrics->to_summary(camera_status, tracker_status, calibration_status, reliability_settings));
    }
    if (fs::exists(manifest) && ascii_lower(utf8_name(manifest.filename())).ends_with(".json"))
      archive.add("release_manifest.json", to_line_feeds(decode_utf8(read_bytes(manifest))));
    _write_logs(archive);
  } catch (...) {
    // The entries gathered so far still reach the disk; the caller learns of the failure.
    try {
      archive.close();
    } catch (...) {
    }
    throw;
  }
  archive.close();
  return target;
}

}  // namespace darrowin
