// tavrix-dev bundle, black-box: the archive a support engineer gets, exit statuses and
// messages, and an installed build carrying its release manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/test_env.h"
#include "../support/zip_reader.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tavrix_test::read_zip;
using tavrix_test::run_tool;
using tavrix_test::ScopedEnv;
using tavrix_test::TempDir;
using tavrix_test::write_file;
using tavrix_test::zip_data;
using tavrix_test::zip_names;
using Names = std::vector<std::string>;

// Single-quotes a path so the shell passes it as one argument.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A user of their own for the tool.
struct ToolHome {
  // Member order matters: dir is built first so HOME can point at it, and the guards are destroyed
  // before the folder is removed. USERPROFILE is unset so only HOME prefixes redacted paths.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  fs::path logs() const { return dir / ".darrowin" / "logs"; }
  // The target lies in a folder that does not exist yet, so the tool has to create it.
  fs::path out() const { return dir / "support" / "bundle.zip"; }
};

// Parses one archive entry as JSON, keeping key order; zip_data throws if the entry is missing.
ordered_json entry_json(const std::vector<tavrix_test::ZipEntry>& entries, const std::string& name) {
  return ordered_json::parse(zip_data(entries, name));
}

// The cases are no target, an option without a target, an unknown flag, --config with no value,
// and two targets; each must fail with one error line prefixed by the command name and leave no
// archive behind.
TEST(BundleTool, BadUsageExitsTwoAndWritesNothing) {
  ToolHome home;
  const std::string out = quoted(home.out());
  const std::string cases[] = {"bundle", "bundle --metrics", "bundle " + out + " --bogus",
                               "bundle " + out + " --config", "bundle " + out + " " + out + "2"};
  for (const auto& args : cases) {
    const auto r = run_tool(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    // Exactly one line: the first '\n' has to be the last character.
    EXPECT_TRUE(r.err.starts_with("tavrix-dev bundle: ") && r.err.find('\n') == r.err.size() - 1) << r.err;
    EXPECT_FALSE(fs::exists(home.out())) << args;
  }
}

// With only a target, the summary reports the stopped defaults, the config path appears under
// %HOME%, and the log is redacted with CRLF turned into LF. The reliability block appears only
// with --metrics.
TEST(BundleTool, DefaultsAreTheStoppedWindowAndTheUsersConfiguration) {
  ToolHome home;
  write_file(home.logs() / "app.log", "started for ann@example.com\r\n");
  const auto r = run_tool("bundle " + quoted(home.out()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, home.out().string() + "\n");
  const auto entries = read_zip(home.out());
  // Archive order is fixed, with the log entry after the four summaries.
  EXPECT_EQ(zip_names(entries), (Names{"diagnostics_summary.json", "environment_summary.json", "config_redacted.json",
                                       "calibration_summary.json", "logs/app.log"}));
  const auto summary = entry_json(entries, "diagnostics_summary.json");
  EXPECT_EQ(summary["camera_status"], "Camera stopped");
  EXPECT_EQ(summary["hand_tracker_status"], "not initialized");
  EXPECT_EQ(summary["gesture_control_status"], "Disabled");
  EXPECT_EQ(summary["gesture_mapping_status"], "default");
  EXPECT_EQ(summary["calibration_enabled"], false);
  EXPECT_EQ(summary["debug_logging_enabled"], false);
  EXPECT_EQ(summary["config_path"], "%HOME%/.darrowin/config.json");
  EXPECT_FALSE(summary.contains("reliability"));
  EXPECT_EQ(zip_data(entries, "logs/app.log"), "started for [REDACTED_EMAIL]\n");
  EXPECT_FALSE(fs::exists(home.dir / ".darrowin" / "config.json")) << "exporting creates no configuration";
}

// Each status option overrides its default. The reliability settings are the given config's two
// values merged with the defaults for the rest.
TEST(BundleTool, OptionsAndTheConfigurationsReliabilitySettingsReachTheBundle) {
  ToolHome home;
  const fs::path config = home.dir / "custom.json";
  write_file(config, R"({"click_cooldown_ms": 900, "min_gesture_confidence": 0.8, "calibration": {"enabled": true}})");
  const auto r = run_tool("bundle --metrics --config " + quoted(config) + " " + quoted(home.out()) +
                          " --camera-status 'Camera running' --tracker-status initialized --control-status Paused"
                          " --mapping-status custom --calibration-enabled --debug-logging");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto entries = read_zip(home.out());
  const auto summary = entry_json(entries, "diagnostics_summary.json");
  EXPECT_EQ(summary["camera_status"], "Camera running");
  EXPECT_EQ(summary["hand_tracker_status"], "initialized");
  EXPECT_EQ(summary["gesture_control_status"], "Paused");
  EXPECT_EQ(summary["gesture_mapping_status"], "custom");
  EXPECT_EQ(summary["calibration_enabled"], true);
  EXPECT_EQ(summary["debug_logging_enabled"], true);
  EXPECT_EQ(summary["config_path"], "%HOME%/custom.json");
  EXPECT_EQ(summary["reliability"]["frames_processed"], 0);
  const auto reliability = entry_json(entries, "reliability_summary.json");
  EXPECT_EQ(reliability["calibration_status"], "calibrated");
  EXPECT_EQ(reliability["camera_status"], "Camera running");
  // ordered_json keeps the order the tool wrote the keys in, so this compares key order as well as
  // values.
  EXPECT_EQ(reliability["settings"].dump(),
            R"({"click_cooldown_ms":900,"emergency_dwell_ms":250,"gesture_stability_frames":4,)"
            R"("hotkey_cooldown_ms":500,"max_cursor_jump_px":120,"min_gesture_confidence":0.8,)"
            R"("pinch_dwell_ms":120,"scroll_cooldown_ms":50})");
  // The redacted config keeps values that are not sensitive.
  EXPECT_EQ(entry_json(entries, "config_redacted.json")["click_cooldown_ms"], 900);
}

TEST(BundleTool, AFailedExportExitsOne) {
  {  // An unreadable backup: the archive holds what came before it.
    ToolHome home;
    write_file(home.logs() / "app.log", "current\n");
    // A folder in place of the rotated log makes reading it fail without relying on file
    // permissions.
    fs::create_directories(home.logs() / "app.log.1");
    const auto r = run_tool("bundle " + quoted(home.out()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("app.log.1"), std::string::npos) << r.err;
    // read_zip throws on an inconsistent archive, so getting names at all shows the partial
    // archive is still complete.
    const auto names = zip_names(read_zip(home.out()));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "logs/app.log");
  }
  {  // No folder can be made for the target: no file at all.
    ToolHome home;
    // A regular file where the target's parent folder should be makes creating that folder fail.
    write_file(home.dir / "support", "a file");
    const auto r = run_tool("bundle " + quoted(home.out()));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(fs::exists(home.out()));
  }
}

// A copy of the binary in prefix/bin, with the marker beside it, runs as installed and takes its
// resources from prefix/share/tavrix.
TEST(BundleTool, AnInstalledBuildCopiesItsReleaseManifest) {
  ToolHome home;
  // An installed layout: the tool in <prefix>/bin beside the marker, resources in <prefix>/share/tavrix.
  const fs::path prefix = home.dir / "prefix";
  fs::create_directories(prefix / "bin");
  // The executable's real location decides the app folder, so a copy is used; a symlink would
  // resolve back to the build tree.
  fs::copy_file(TAVRIX_DEV_BINARY, prefix / "bin" / "tavrix-dev");
  write_file(prefix / "bin" / "tavrix.packaged", "");
  // The manifest has CRLF endings, a lone CR, an address and an invalid byte.
  write_file(prefix / "share" / "tavrix" / "release" / "RELEASE_MANIFEST.json",
             "{\r\n  \"version\": \"0.1.0-rc.1\",\r\n  \"by\": \"ann@example.com\", \"bad\": \"\xff\"\r}\r\n");
  // Standard output and error are merged into one file, which is shown if the run fails.
  const std::string command = quoted(prefix / "bin" / "tavrix-dev") + " bundle " + quoted(home.out()) + " > " +
                              quoted(home.dir / "stdout") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << tavrix_test::read_file(home.dir / "stdout");
  const auto entries = read_zip(home.out());
  // No log entry appears because this HOME has no log folder; the manifest copy comes last.
  EXPECT_EQ(zip_names(entries), (Names{"diagnostics_summary.json", "environment_summary.json", "config_redacted.json",
                                       "calibration_summary.json", "release_manifest.json"}));
  // Line feeds and U+FFFD for the bad byte; nothing else changes, nothing is redacted.
  EXPECT_EQ(zip_data(entries, "release_manifest.json"),
            "{\n  \"version\": \"0.1.0-rc.1\",\n  \"by\": \"ann@example.com\", \"bad\": \"\xef\xbf\xbd\"\n}\n");
  const auto summary = entry_json(entries, "diagnostics_summary.json");
  // The build type and the frozen flag show the marker was seen.
  EXPECT_EQ(summary["build_type"], "packaged");
  EXPECT_EQ(summary["environment"]["frozen"], true);
}

}  // namespace
