// The diagnostics summary and bundle: entry names and order, the JSON entry form, the
// redaction of configuration and logs, forbidden log files, fallbacks and failures.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "darrowin/config_defaults.h"
#include "darrowin/diagnostics.h"
#include "darrowin/logging_setup.h"
#include "darrowin/paths.h"
#include "test_env.h"
#include "zip_reader.h"

using darrowin::ConfigMap;
using tavrix_test::read_zip;
using tavrix_test::ScopedEnv;
using tavrix_test::TempDir;
using tavrix_test::write_file;
using tavrix_test::zip_data;
using tavrix_test::zip_names;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// A user of their own: HOME in a temporary folder, no USERPROFILE.
struct BundleHome {
  TempDir dir;
  // Declared after dir because members are initialised in declaration order, and this one reads
  // dir's path.
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv profile{"USERPROFILE", std::nullopt};

  fs::path config() const { return dir / ".darrowin" / "config.json"; }
  fs::path logs() const { return dir / ".darrowin" / "logs"; }
  // The exports folder is not created here, so every export also has to create it.
  fs::path target() const { return dir / "exports" / "bundle.zip"; }

  // Metrics default to nullptr, meaning no reliability data. The default settings argument
  // converts nullptr to a JSON null.
  fs::path export_bundle(const darrowin::ReliabilityMetrics* metrics = nullptr, bool calibration = false,
                         const ConfigMap& settings = nullptr) const {
    return darrowin::export_diagnostics_bundle(target(), config(), "Camera running", "initialized", "Enabled",
                                               calibration, "default", false, metrics, settings);
  }
};

// Every object of `value`, at any depth, lists its keys in byte order.
bool keys_sorted(const ConfigMap& value) {
  // Arrays have no keys of their own but may hold objects, so each element is checked in turn.
  if (value.is_array()) return std::all_of(value.begin(), value.end(), keys_sorted);
  if (!value.is_object()) return true;
  std::string previous;
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Strict less-than, so a repeated key also fails. std::string compares characters as unsigned
    // bytes, which makes this byte order.
    if (!first && !(previous < it.key())) return false;
    previous = it.key();
    first = false;
    if (!keys_sorted(it.value())) return false;
  }
  return true;
}

// Collects keys in the map's own order, so tests can check insertion order rather than sorted
// order.
Names keys_of(const ConfigMap& object) {
  Names keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(DiagnosticsSummary, KeysInTheirOwnOrderAndBlockedActionsAddedUp) {
  BundleHome home;
  darrowin::ReliabilityMetrics metrics(0.0);
  metrics.frames_processed = 40;
  metrics.actions_executed = 7;
  metrics.actions_blocked_by_safety = 2;
  metrics.actions_blocked_by_cooldown = 3;
  metrics.emergency_stop_count = 1;
  const ConfigMap summary = darrowin::build_diagnostics_summary(home.config(), "Camera running", "initialized",
                                                                "Enabled", true, "custom", false, &metrics);
  // The summary keeps its own fixed key order. Its actions_blocked_count is safety plus cooldown:
  // 2 + 3 = 5.
  EXPECT_EQ(keys_of(summary),
            (Names{"app_version", "build_type", "environment", "camera_status", "hand_tracker_status",
                   "gesture_control_status", "config_path", "log_path", "calibration_enabled",
                   "gesture_mapping_status", "debug_logging_enabled", "privacy", "reliability"}));
  // The home folder at the start of the path is replaced by the %HOME% placeholder.
  EXPECT_EQ(summary["config_path"], "%HOME%/.darrowin/config.json");
  EXPECT_EQ(summary["log_path"], "%HOME%/.darrowin/logs/app.log");
  EXPECT_EQ(summary["build_type"], "source");
  EXPECT_EQ(summary["reliability"].dump(),
            R"({"frames_processed":40,"actions_executed":7,"actions_blocked_count":5,"emergency_stop_count":1})");
  EXPECT_EQ(summary["privacy"].dump(),
            R"({"local_processing_only":true,"no_video_recording":true,"no_automatic_upload":true,"telemetry_enabled":false})");

  const ConfigMap without = darrowin::build_diagnostics_summary(home.config(), "Camera stopped", "not initialized",
                                                                "Disabled", false, "default", false);
  // When the metrics argument is omitted, the summary has no reliability key at all.
  EXPECT_FALSE(without.contains("reliability"));
}

TEST(EnvironmentSummary, KeysInOrderAndNoHostName) {
  const ConfigMap env = darrowin::privacy_safe_environment_summary();
  EXPECT_EQ(keys_of(env), (Names{"os", "system", "release", "architecture", "runtime_version", "app_version", "frozen"}));
  EXPECT_EQ(env["app_version"], "0.1.0-rc.1");
  EXPECT_EQ(env["frozen"], false);
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(env["system"], u.sysname);
  EXPECT_EQ(env["release"], u.release);
  EXPECT_EQ(env["architecture"], u.machine);
  // The host's name often carries the user's name.
  EXPECT_EQ(env.dump().find(u.nodename), std::string::npos) << env.dump();
}

TEST(DiagnosticsFilename, GivenTimeAsIsAndTheCurrentTimeInUtc) {
  // Builds a calendar time field by field, leaving the other fields zero. The cases show the name
  // uses those fields as given, zero-padding year 987 to four digits.
  const auto tm_of = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
  };
  const struct {
    std::tm when;
    const char* name;
  } cases[] = {
      {tm_of(2026, 3, 4, 5, 6, 7), "Darrowin-Diagnostics-0.1.0-rc.1-20260304-050607.zip"},
      {tm_of(2026, 12, 31, 23, 59, 59), "Darrowin-Diagnostics-0.1.0-rc.1-20261231-235959.zip"},
      {tm_of(987, 1, 1, 0, 0, 0), "Darrowin-Diagnostics-0.1.0-rc.1-09870101-000000.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(darrowin::diagnostics_filename(c.when), c.name);

  // Local time 14 hours ahead of UTC: a local stamp would show another date or hour.
  struct TzReset {
    // reset_after is declared before tz, so it is destroyed after tz. tzset then runs once tz has
    // gone out of scope and re-reads the time zone.
    ~TzReset() { tzset(); }
  } reset_after;
  ScopedEnv tz("TZ", "XYZ-14");
  // The C library reads TZ only when tzset is called, so the new zone takes effect here.
  tzset();
  const auto utc_name = [](std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return darrowin::diagnostics_filename(utc);
  };
  const std::time_t before = std::time(nullptr);
  const std::string name = darrowin::diagnostics_filename();
  const std::time_t after = std::time(nullptr);
  // The clock may tick between the two readings, so the UTC name of either second is accepted.
  EXPECT_TRUE(name == utc_name(before) || name == utc_name(after)) << name;
}

TEST(BundleJson, SortedKeysAtEveryLevelInTheWrittenForm) {
  const ConfigMap value = ConfigMap::parse(
      R"({"b": 1, "a": {"d": 2.0, "c": "é", "D": null}, "l": [{"z": 1, "y": []}, 3], "e": {}, "ä": true})");
  EXPECT_EQ(darrowin::_bundle_json_text(value),
            "{\n"
            "  \"a\": {\n"
            "    \"D\": null,\n"
            "    \"c\": \"\\u00e9\",\n"
            "    \"d\": 2.0\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"e\": {},\n"
            "  \"l\": [\n"
            "    {\n"
            "      \"y\": [],\n"
            "      \"z\": 1\n"
            "    },\n"
            "    3\n"
            "  ],\n"
            "  \"\\u00e4\": true\n"
            "}\n");
}

TEST(Bundle, EntriesInOrderDeflatedAndWithSortedKeys) {
  BundleHome home;
  // The older log is written first, so the archive's app.log before app.log.1 order cannot come
  // from the order the files were created.
  write_file(home.logs() / "app.log.1", "older\n");
  write_file(home.logs() / "app.log", "newer\n");
  darrowin::ReliabilityMetrics metrics;
  ConfigMap settings = ConfigMap::parse(R"({"click_cooldown_ms": 750, "gesture_stability_frames": 4})");
  EXPECT_EQ(home.export_bundle(&metrics, true, settings), home.target());

  const auto entries = read_zip(home.target());
  EXPECT_EQ(zip_names(entries),
            (Names{"diagnostics_summary.json", "environment_summary.json", "config_redacted.json",
                   "calibration_summary.json", "reliability_summary.json", "logs/app.log", "logs/app.log.1"}));
  for (const auto& e : entries) {
    // Every entry is stored with deflate compression.
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    if (e.name.ends_with(".json")) {
      EXPECT_EQ(e.data.find('\r'), std::string::npos) << e.name;
      // Each JSON entry ends with its closing brace and exactly one line feed.
      EXPECT_TRUE(e.data.ends_with("}\n") && !e.data.ends_with("\n\n")) << e.name;
      EXPECT_TRUE(std::all_of(e.data.begin(), e.data.end(), [](char c) { return c > 0; })) << e.name << ": not ASCII";
      EXPECT_TRUE(keys_sorted(ConfigMap::parse(e.data))) << e.name;
    }
  }
  // Inside the bundle the summary's keys are sorted, unlike the fixed order
  // build_diagnostics_summary returns.
  EXPECT_EQ(keys_of(ConfigMap::parse(zip_data(entries, "diagnostics_summary.json"))),
            (Names{"app_version", "build_type", "calibration_enabled", "camera_status", "config_path",
                   "debug_logging_enabled", "environment", "gesture_control_status", "gesture_mapping_status",
                   "hand_tracker_status", "log_path", "privacy", "reliability"}));
  // A source run with no release folder in the checkout carries no manifest.
  if (fs::exists(darrowin::get_resource_path("release"))) GTEST_SKIP() << "this checkout has a release folder";
  const Names names = zip_names(entries);
  EXPECT_EQ(std::count(names.begin(), names.end(), "release_manifest.json"), 0);
}

TEST(Bundle, ReliabilityEntryOnlyWithMetricsAndTheCalibrationStatus) {
  const struct {
    bool metrics;
    bool calibration;
    const char* status;  // nullptr: no reliability entry
  } cases[] = {{false, true, nullptr}, {true, false, "using_defaults"}, {true, true, "calibrated"}};
  // Each case gets a fresh home, so bundles and logs from earlier cases cannot leak into later
  // ones.
  for (const auto& c : cases) {
    BundleHome home;
    darrowin::ReliabilityMetrics metrics;
    const ConfigMap settings = ConfigMap::parse(R"({"pinch_dwell_ms": 120})");
    home.export_bundle(c.metrics ? &metrics : nullptr, c.calibration, settings);
    const auto entries = read_zip(home.target());
    const auto names = zip_names(entries);
    const bool has_entry = std::count(names.begin(), names.end(), "reliability_summary.json") == 1;
    const ConfigMap summary = ConfigMap::parse(zip_data(entries, "diagnostics_summary.json"));
    EXPECT_EQ(summary.contains("reliability"), c.metrics);
    // Asserted rather than expected because the parse below needs the entry to exist.
    ASSERT_EQ(has_entry, c.status != nullptr);
    if (!has_entry) continue;
    const ConfigMap reliability = ConfigMap::parse(zip_data(entries, "reliability_summary.json"));
    EXPECT_EQ(reliability["calibration_status"], c.status);
    EXPECT_EQ(reliability["camera_status"], "Camera running");
    EXPECT_EQ(reliability["tracker_status"], "initialized");
    // The settings object reaches the reliability entry unchanged.
    EXPECT_EQ(reliability["settings"], settings);
  }
}

TEST(Bundle, ConfigurationRedactedSortedAndItsCalibrationSection) {
  BundleHome home;
  ConfigMap config = darrowin::DEFAULT_CONFIG;
  // Enabling calibration makes the section differ from the defaults, so the later comparison shows
  // which configuration the bundle actually read.
  config["calibration"]["enabled"] = true;
  config["support_contact"] = "ann@example.com";  // unknown keys survive the load
  config["api_token"] = "abc";
  write_file(home.config(), config.dump(2));
  home.export_bundle();
  const auto entries = read_zip(home.target());
  const ConfigMap redacted = ConfigMap::parse(zip_data(entries, "config_redacted.json"));
  EXPECT_TRUE(keys_sorted(redacted));
  EXPECT_EQ(redacted["support_contact"], "[REDACTED_EMAIL]");
  // Traced from the two keys: an address-shaped value becomes [REDACTED_EMAIL], and api_token's
  // value becomes [REDACTED] whatever it holds.
  EXPECT_EQ(redacted["api_token"], "[REDACTED]");
  EXPECT_EQ(redacted["calibration"]["enabled"], true);
  const ConfigMap calibration = ConfigMap::parse(zip_data(entries, "calibration_summary.json"));
  EXPECT_EQ(keys_of(calibration), Names{"calibration"});
  // The calibration entry holds only the calibration section, and that section equals the redacted
  // configuration's.
  EXPECT_EQ(calibration["calibration"], redacted["calibration"]);
  // No entry anywhere, logs included, may contain the address.
  for (const auto& e : entries) EXPECT_EQ(e.data.find("ann@example.com"), std::string::npos) << e.name;
}

TEST(Bundle, AConfigurationThatCannotBeLoadedGivesTheDefaults) {
  // Invalid syntax, a non-object, a validation failure and invalid leading bytes all make the
  // bundle fall back to the defaults.
  const char* broken[] = {"{not json", "[1, 2]", R"({"diagnostics": {"debug_logging_enabled": "yes"}})", "\xff\xfe{"};
  for (const char* text : broken) {
    BundleHome home;
    write_file(home.config(), text);
    home.export_bundle();
    const auto entries = read_zip(home.target());
    // The entry is compared byte for byte with the bundle's written form of DEFAULT_CONFIG.
    EXPECT_EQ(zip_data(entries, "config_redacted.json"), darrowin::_bundle_json_text(darrowin::DEFAULT_CONFIG))
        << text;
    EXPECT_EQ(tavrix_test::read_file(home.config()), text) << "the bundle must leave the file alone";
  }
}

TEST(Bundle, LogsTakenByNameWithoutImagesAndVideos) {
  BundleHome home;
  const struct {
    const char* name;
    bool taken;
  } files[] = {
      {"app.log", true},       {"app.log.1", true},      {"app.log.3", true},      {"app.log.bak", true},
      {"app.log.PNG", false},  {"app.log.mp4", false},   {"app.log.jpeg", false},  {"app.log.WebM", false},
      {"app.log.gif", false},  {"app.log.avi", false},   {"other.log", false},     {"debug-app.log", false},
  };
  Names expected;
  for (const auto& f : files) {
    write_file(home.logs() / f.name, std::string(f.name) + "\n");
    if (f.taken) expected.push_back(std::string("logs/") + f.name);
  }
  // The files are listed unsorted, while the bundle adds logs in name order, so the expected list
  // is sorted to match. Names must start with app.log, and image or video suffixes are left out
  // regardless of case (PNG, WebM).
  std::sort(expected.begin(), expected.end());
  home.export_bundle();
  const auto entries = read_zip(home.target());
  Names logs;
  for (const auto& name : zip_names(entries))
    if (name.starts_with("logs/")) logs.push_back(name);
  EXPECT_EQ(logs, expected);
  // A suffix that is neither a number nor a media type is still taken, and its content comes
  // through unchanged.
  EXPECT_EQ(zip_data(entries, "logs/app.log.bak"), "app.log.bak\n");
}

TEST(Bundle, NoLogFolderGivesNoLogEntries) {
  BundleHome home;
  home.export_bundle();
  // A missing logs folder is not an error. It simply gives no log entries.
  for (const auto& name : zip_names(read_zip(home.target()))) EXPECT_FALSE(name.starts_with("logs/")) << name;
}

TEST(LogText, LinesDecodedSplitAndRedacted) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"one line", "one line\n"},
      {"one line\n", "one line\n"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},                              // Windows and old Mac line ends
      {"a\r\n\r\nb", "a\n\nb\n"},                                // an empty line survives
      {"a\vb\fc\x1c" "d\x1d" "e\x1eg", "a\nb\nc\nd\ne\ng\n"},    // the other ASCII breaks
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", "a\nb\nc\nd\n"},  // NEL, LS, PS
      {"bad \xff byte", "bad \xef\xbf\xbd byte\n"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\n"},                    // one U+FFFD for a truncated sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n"},  // an encoded surrogate is three bad bytes
      {"caf\xc3\xa9 \xf0\x9f\x96\x90", "caf\xc3\xa9 \xf0\x9f\x96\x90\n"},
      {"mail ann@example.com\nnext", "mail [REDACTED_EMAIL]\nnext\n"},
  };
  // In every case a non-empty input ends in exactly one line feed, so "one line" and "one line\n"
  // come out the same. An empty input stays empty. Each invalid or truncated sequence becomes
  // U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(darrowin::_sanitized_log_text(c.bytes), c.text) << c.bytes;
}

TEST(LogText, TheHomeFolderInLinesBecomesItsPlaceholder) {
  // With USERPROFILE removed, only HOME decides which folder is replaced.
  ScopedEnv profile("USERPROFILE", std::nullopt);
  const struct {
    const char* home;
    const char* line;
    const char* text;
  } cases[] = {
      {"/home/ann", "open /home/ann/x and /HOME/ANN/y", "open %HOME%/x and %HOME%/y\n"},
      {"/home/ann/", "home is /home/ann", "home is %HOME%\n"},
      {"/", "open /etc/x", "open /etc/x\n"},            // a root home would swallow every path
      {"ann", "Scanning ann", "Scanning ann\n"},        // a relative one, every word holding it
      {"", "open /home/ann/x", "open /home/ann/x\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", std::string(c.home));
    // The match ignores case and a trailing slash in HOME. A root, relative or empty HOME is left
    // unreplaced.
    EXPECT_EQ(darrowin::_sanitized_log_text(c.line), c.text) << c.home;
  }
}

TEST(Bundle, LogEntriesEndLinesWithLineFeedsAndRedactEachLine) {
  BundleHome home;
  write_file(home.logs() / "app.log", "");
  // Lines end in carriage return plus line feed. The empty log must give an empty entry, not a
  // lone line feed, and the spaces around "=" disappear when the value is redacted.
  write_file(home.logs() / "app.log.1", "first\r\nmail ann@example.com\r\npassword = hunter2, ok\r\n");
  home.export_bundle();
  const auto entries = read_zip(home.target());
  EXPECT_EQ(zip_data(entries, "logs/app.log"), "");
  EXPECT_EQ(zip_data(entries, "logs/app.log.1"), "first\nmail [REDACTED_EMAIL]\npassword=[REDACTED], ok\n");
}

TEST(Bundle, AnUnreadableLogLeavesAClosedArchiveWithTheEntriesSoFar) {
  BundleHome home;
  write_file(home.logs() / "app.log", "current\n");
  write_file(home.logs() / "app.log.1", "backup\n");
  fs::create_directories(home.logs() / "app.log.2");  // cannot be read as a file, not even by root
  write_file(home.logs() / "app.log.3", "oldest\n");
  // Reading app.log.2 as a file fails, so the export throws partway through.
  EXPECT_THROW(home.export_bundle(), fs::filesystem_error);
  const auto entries = read_zip(home.target());  // complete and consistent
  // The entries written before the failure remain, and app.log.3 is never added. No metrics were
  // passed, so there is no reliability entry.
  EXPECT_EQ(zip_names(entries),
            (Names{"diagnostics_summary.json", "environment_summary.json", "config_redacted.json",
                   "calibration_summary.json", "logs/app.log", "logs/app.log.1"}));
  EXPECT_EQ(zip_data(entries, "logs/app.log.1"), "backup\n");
}

TEST(Bundle, AFailureBeforeTheArchiveLeavesNoFile) {
  BundleHome home;
  // exports is a file, so creating the folder fails before any archive is opened, and the file
  // must survive.
  write_file(home.dir / "exports", "a file where the folder should be");
  EXPECT_THROW(home.export_bundle(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_regular_file(home.dir / "exports"));
  EXPECT_FALSE(fs::exists(home.target()));
}

TEST(Bundle, ReplacesAnExistingFileAndCreatesMissingFolders) {
  BundleHome home;
  write_file(home.target(), "not a zip at all");
  home.export_bundle();
  // Four entries: summary, environment, configuration and calibration. There are no logs and no
  // metrics.
  EXPECT_EQ(zip_names(read_zip(home.target())).size(), 4u);

  const fs::path deep = home.dir / "a" / "b" / "c.zip";
  // Relies on the defaults for metrics and settings. The folders a and b do not exist and must be
  // created.
  darrowin::export_diagnostics_bundle(deep, home.config(), "x", "y", "z", false, "default", false);
  EXPECT_EQ(zip_names(read_zip(deep)).size(), 4u);
}

// A short home folder, as users have: a long one would vanish in the token redaction anyway.
struct ShortHome {
  // The process id keeps folders apart when several test processes run at once.
  fs::path path = fs::temp_directory_path() / ("tvh" + std::to_string(::getpid()));
  ShortHome() { fs::create_directories(path); }
  ~ShortHome() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path, ec);
  }
};

TEST(Bundle, AfterRealLoggingNeitherTheHomePathNorAnAddressIsInTheArchive) {
  ShortHome short_home;
  const std::string home = short_home.path.string();
  ScopedEnv home_env("HOME", home);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  darrowin::configure_logging(false, true);
  const auto log = darrowin::get_logger("darrowin.diagnostics_test");
  log->info("Configuration folder is {}", home);
  log->warn("Cannot open {}/Videos/clip.txt for ann@example.com", home);
  // Each message carries the home path, and one also carries an address, so the logger's own
  // output has to be redacted.
  log->error("Config {}/.darrowin/config.json unreadable", home);
  // Flushed so the file holds these lines before the export reads it.
  log->flush();
  // Another program appended lines without the log's redaction.
  {
    // Binary append, so no line-end translation changes what the export reads.
    std::ofstream out(darrowin::get_log_file_path(), std::ios::app | std::ios::binary);
    out << "appended by hand: ann@example.com in " << home << "\n";
  }
  const fs::path target = short_home.path / "out.zip";
  darrowin::export_diagnostics_bundle(target, darrowin::get_user_config_path(), "Camera stopped", "not initialized",
                                      "Disabled", false, "default", true);
  const auto entries = read_zip(target);
  const std::string log_entry = zip_data(entries, "logs/app.log");
  EXPECT_NE(log_entry.find("Configuration folder is %HOME%\n"), std::string::npos) << log_entry;
  // The line appended by hand is redacted as well, so redaction happens at export time rather than
  // only inside the logger.
  EXPECT_NE(log_entry.find("appended by hand: [REDACTED_EMAIL] in %HOME%\n"), std::string::npos) << log_entry;
  for (const auto& e : entries) {
    // No entry in the archive may hold the home path or the address.
    EXPECT_EQ(e.data.find(home), std::string::npos) << e.name << ":\n" << e.data;
    EXPECT_EQ(e.data.find("ann@example.com"), std::string::npos) << e.name << ":\n" << e.data;
  }
}

}  // namespace
