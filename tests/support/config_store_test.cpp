// The configuration file: loading, the written form (golden files), atomic saves, backups
// and the start-up load with its recovery.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/runtime_config.h"
#include "darrowin/config.h"
#include "darrowin/errors.h"
#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"
#include "test_env.h"

using darrowin::ConfigMap;
using darrowin::DEFAULT_CONFIG;
using darrowin::dump_json;
using tavrix_test::read_file;
using tavrix_test::TempDir;
using tavrix_test::testdata;
using tavrix_test::write_file;
namespace fs = std::filesystem;

namespace {

// Read once before any test runs. Every comparison against the written form of the defaults uses
// this text, and an empty read would make those comparisons pass or fail for the wrong reason,
// hence the assertion in the first test.
const std::string kDefaultFile = read_file(testdata("config/default_config.json"));

// Whole seconds since the epoch, the unit the backup name carries. Reading it just before and just
// after a call gives a closed range the stamp in the name must fall in.
long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Files in `dir`, by name.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so that comparisons with an expected vector do not depend on the order the directory
  // iterator happens to return.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigStore, DefaultsAreWrittenInTheExactForm) {
  TempDir dir;
  ASSERT_FALSE(kDefaultFile.empty());
  darrowin::save_default_config(dir / "config.json");
  EXPECT_EQ(read_file(dir / "config.json"), kDefaultFile);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"config.json"});  // no temporary left behind
}

TEST(ConfigStore, LoadAndSaveKeepKindsOrderAndUnknownKeys) {
  TempDir dir;
  fs::copy_file(testdata("config/kinds_input.json"), dir / "config.json");
  const ConfigMap loaded = darrowin::load_config(dir / "config.json");
  // The map is saved exactly as loaded, so the golden file records which value kinds, which key
  // order and which unknown keys survive a load and save round trip.
  darrowin::save_config(dir / "config.json", loaded);
  EXPECT_EQ(read_file(dir / "config.json"), read_file(testdata("config/kinds_expected.json")));
  // What was written reads back to the same map.
  EXPECT_EQ(dump_json(darrowin::load_config(dir / "config.json")), dump_json(loaded));
}

TEST(ConfigStore, MissingFileGivesValidatedDefaultsAndCreatesNothing) {
  TempDir dir;
  // Neither the folder "sub" nor the file exists. The load must still return the defaults, without
  // failing and without creating the folder.
  const ConfigMap loaded = darrowin::load_config(dir / "sub" / "config.json");
  EXPECT_EQ(dump_json(loaded), dump_json(DEFAULT_CONFIG));
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(ConfigStore, AFileWithoutAProfileVersionIsMigrated) {
  TempDir dir;
  write_file(dir / "config.json", R"({"scroll_sensitivity": 650, "pinch_threshold": 0.05})");
  const ConfigMap loaded = darrowin::load_config(dir / "config.json");
  // A file with no accuracy_profile_version counts as the old profile, so its legacy 650 becomes
  // 450. The pinch_threshold of 0.05 is not a legacy value and is kept as written.
  EXPECT_EQ(loaded.at("scroll_sensitivity"), 450);
  EXPECT_EQ(dump_json(loaded.at("pinch_threshold")), "0.05");
  // The migration puts the version key first in the map, ahead of the keys the file supplied.
  EXPECT_EQ(loaded.begin().key(), "accuracy_profile_version");

  // An empty object merges nothing over the defaults, so after migration and validation the result
  // equals DEFAULT_CONFIG.
  write_file(dir / "config.json", "{}");
  EXPECT_EQ(dump_json(darrowin::load_config(dir / "config.json")), dump_json(DEFAULT_CONFIG));
}

TEST(ConfigStore, UnusableFilesRaise) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  write_file(path, "[1, 2]");
  try {
    darrowin::load_config(path);
    FAIL();
  } catch (const darrowin::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Config file must contain a JSON object: " + path.string());
  }
  // Each text fails inside the reader itself: empty input, a three-byte prefix with nothing after
  // it, a truncated object, and a byte the reader refuses inside a string. The error is therefore
  // JsonReadError rather than ValueError.
  for (const char* text : {"", "\xef\xbb\xbf", "{\"a\": ", "{\"a\": \"\xff\"}"}) {
    write_file(path, text);
    EXPECT_THROW(darrowin::load_config(path), darrowin::JsonReadError) << text;
  }
  // Well-formed JSON that validation refuses surfaces as ValueError, not as the reader's error
  // type.
  write_file(path, R"({"diagnostics": {"remote_crash_reporting_enabled": true}})");
  EXPECT_THROW(darrowin::load_config(path), darrowin::ValueError);
}

TEST(ConfigStore, ARejectedSaveLeavesFileAndMapAlone) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  write_file(path, "previous");
  ConfigMap config = DEFAULT_CONFIG;
  // Two problems at once. The negative camera index is refused by validation, while a null mapping
  // section is one that validation fills in. The checks that follow show the caller's map keeps
  // its null and no file or temporary is written.
  config["camera_index"] = -1;
  config["gesture_mappings"] = nullptr;
  EXPECT_THROW(darrowin::save_config(path, config), darrowin::ValueError);
  EXPECT_EQ(read_file(path), "previous");
  EXPECT_TRUE(config["gesture_mappings"].is_null());
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigStore, SaveCreatesDirectoriesAndKeepsPermissionsAndLinks) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "config.json";
  EXPECT_EQ(darrowin::save_config(path, DEFAULT_CONFIG), path);
  EXPECT_EQ(read_file(path), kDefaultFile);

  ::chmod(path.c_str(), 0600);
  darrowin::save_config(path, DEFAULT_CONFIG);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A configuration kept elsewhere and linked into place stays linked.
  const fs::path link = dir / "linked.json";
  // Saving through the link must leave the link in place, and the file behind it must receive the
  // new content.
  fs::create_symlink(path, link);
  darrowin::save_default_config(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(path), kDefaultFile);
}

TEST(ConfigStore, EnsureConfigWritesOnlyWhenMissing) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // The first call creates the file from the defaults. The second finds "{}" present and leaves it
  // alone, even though it is not the written form.
  darrowin::ensure_config(path);
  EXPECT_EQ(read_file(path), kDefaultFile);
  write_file(path, "{}");
  darrowin::ensure_config(path);
  EXPECT_EQ(read_file(path), "{}");
}

TEST(ConfigStore, BackupMovesTheFileAsideUnderItsNameAndTheTime) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // With no file to move, the result is nullopt and nothing changes on disk.
  EXPECT_EQ(darrowin::backup_invalid_config(path), std::nullopt);

  write_file(path, "first");
  const long long before = unix_now();
  const auto backup = darrowin::backup_invalid_config(path);
  const long long after = unix_now();
  ASSERT_TRUE(backup);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(backup->parent_path(), dir.path());
  const std::string name = backup->filename().string();
  ASSERT_EQ(name.rfind("config.json.invalid-", 0), 0u) << name;
  // 20 is the length of "config.json.invalid-", so the rest of the name is the seconds stamp.
  const long long seconds = std::stoll(name.substr(20));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(read_file(*backup), "first");

  // A backup of the same second is replaced by the later one.
  write_file(path, "second");
  // The next second is occupied as well, because the call may run after the clock ticks past
  // `after`. Whichever second the backup lands in, an "old" file is already there and must be
  // replaced.
  write_file(dir / ("config.json.invalid-" + std::to_string(after + 1)), "old");
  write_file(dir / ("config.json.invalid-" + std::to_string(after)), "old");
  const auto again = darrowin::backup_invalid_config(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(*again), "second");
}

TEST(ConfigStore, DefaultsTableNeverChanges) {
  TempDir dir;
  // The copy is changed in place. If it shared storage with DEFAULT_CONFIG, or if loading or
  // saving altered that table, the written form at the end would differ from the golden file.
  ConfigMap copy = DEFAULT_CONFIG;
  copy["calibration"]["enabled"] = true;
  darrowin::save_config(dir / "c.json", copy);
  darrowin::load_config(dir / "c.json");
  darrowin::save_default_config(dir / "d.json");
  EXPECT_EQ(darrowin::written_form(DEFAULT_CONFIG), kDefaultFile);
}

TEST(DefaultConfigPath, IsConfigJsonInTheUserDirectory) {
  TempDir home;
  // HOME points into a temporary folder, so the expected path is built from that folder.
  tavrix_test::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(darrowin::default_config_path(), home / ".darrowin" / "config.json");
}

// The start-up load.

TEST(RuntimeConfig, FirstStartCreatesTheFile) {
  TempDir dir;
  // Neither cfg nor the file exists. The start-up load creates both and reports neither an error
  // nor a backup.
  const auto result = darrowin::load_runtime_config(dir / "cfg" / "config.json");
  EXPECT_EQ(result.path, dir / "cfg" / "config.json");
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.backup, std::nullopt);
  EXPECT_EQ(dump_json(result.config), dump_json(DEFAULT_CONFIG));
  EXPECT_EQ(read_file(result.path), kDefaultFile);
}

TEST(RuntimeConfig, RewritesAUsableFileInNormalizedForm) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // The input starts with a three-byte prefix and holds a non-ASCII value under an unknown key.
  // The load accepts it and rewrites the file.
  write_file(path, "\xef\xbb\xbf{\"camera_index\": 1, \"accuracy_profile_version\": 2, \"mine\": \"\xc3\xa9\"}");
  const auto result = darrowin::load_runtime_config(path);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.config.at("camera_index"), 1);
  const std::string text = read_file(path);
  // The rewritten text starts with accuracy_profile_version ahead of camera_index and uses a
  // two-space indent.
  EXPECT_EQ(text.rfind("{\n  \"accuracy_profile_version\": 2,\n  \"camera_index\": 1,", 0), 0u);
  EXPECT_NE(text.find("  \"mine\": \"\\u00e9\"\n}\n"), std::string::npos);
}

TEST(RuntimeConfig, AnUnusableFileIsMovedAsideAndReplaced) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "Config file must contain a JSON object: " + path.string()},
      {R"({"diagnostics": {"remote_crash_reporting_enabled": true}})",
       "diagnostics.remote_crash_reporting_enabled must remain false"},
      {"", ""},  // a syntax error: the reader's message
      {"\xef\xbb\xbf", ""},
  };
  // An empty expected message stands for the reader's own message. Of that message, the test only
  // requires that it contains the file's path.
  for (const auto& [content, message] : cases) {
    // The folder is emptied each round, so the previous round's backup and rewritten file cannot
    // satisfy this round's checks.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    write_file(path, content);
    const auto result = darrowin::load_runtime_config(path);
    ASSERT_TRUE(result.error) << content;
    if (!message.empty()) EXPECT_EQ(*result.error, message);
    else EXPECT_NE(result.error->find(path.string()), std::string::npos) << *result.error;
    ASSERT_TRUE(result.backup);
    // The backup keeps the original bytes, while the original path now holds the written form of
    // the defaults.
    EXPECT_EQ(read_file(*result.backup), content);
    EXPECT_EQ(read_file(path), kDefaultFile);
    EXPECT_EQ(dump_json(result.config), dump_json(DEFAULT_CONFIG));
  }
}

TEST(RuntimeConfig, AFailingRecoveryPropagates) {
  TempDir dir;
  // A regular file stands where the folder must be, so the defaults cannot be written under it.
  // The filesystem_error reaches the caller instead of being reported in result.error.
  write_file(dir / "not_a_dir", "x");
  EXPECT_THROW(darrowin::load_runtime_config(dir / "not_a_dir" / "config.json"), fs::filesystem_error);
}

}  // namespace
