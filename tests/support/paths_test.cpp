// Application paths: user directories from the environment, the installed-build marker and
// the resource root.
#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "darrowin/paths.h"
#include "test_env.h"

using tavrix_test::ScopedEnv;
using tavrix_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Looks up the home directory recorded for the real user id, or returns an empty path when
// getpwuid finds no entry; the fallback test compares against this.
fs::path password_database_home() {
  const passwd* entry = getpwuid(getuid());
  return entry ? fs::path(entry->pw_dir) : fs::path();
}

// HOME is changed halfway through, so matching results before and after show the paths are worked
// out from the environment on each call rather than cached on first use.
TEST(UserPaths, FollowHomeAtEveryCallAndIgnoreAppdata) {
  TempDir a, b;
  ScopedEnv appdata("APPDATA", (a / "roaming").string());  // only Windows reads it
  ScopedEnv home("HOME", a.path().string());
  // Config file and log folder both sit inside the same dot folder under HOME.
  EXPECT_EQ(darrowin::get_user_config_dir(), a / ".darrowin");
  EXPECT_EQ(darrowin::get_user_config_path(), a / ".darrowin" / "config.json");
  EXPECT_EQ(darrowin::get_user_log_dir(), a / ".darrowin" / "logs");
  ScopedEnv other("HOME", b.path().string());
  EXPECT_EQ(darrowin::get_user_config_dir(), b / ".darrowin");
  EXPECT_FALSE(fs::exists(b / ".darrowin"));  // nothing is created
}

// Unset, empty and relative HOME all count as unusable, and each must fall back to the same
// password-database directory.
TEST(UserPaths, WithoutAUsableHomeThePasswordDatabaseDecides) {
  const fs::path expected = password_database_home();
  if (expected.empty()) GTEST_SKIP() << "this user has no password database entry";
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("relative/home")}) {
    // The guard restores the outer HOME at the end of each iteration, so the three cases do not
    // leak into one another or into later tests.
    ScopedEnv home("HOME", value);
    EXPECT_EQ(darrowin::get_user_config_dir(), expected / ".darrowin") << value.value_or("(unset)");
  }
}

TEST(AppPaths, ASourceRunUsesTheCheckout) {
  // ASSERT rather than EXPECT: if this binary looked installed, none of the checkout expectations
  // below would apply.
  ASSERT_FALSE(darrowin::is_frozen());
  // canonical resolves symlinks, so the comparison uses the same real path the app directory is
  // reported with.
  const fs::path root = fs::canonical(TAVRIX_SOURCE_DIR);
  EXPECT_EQ(darrowin::get_app_dir(), root);
  EXPECT_TRUE(fs::is_directory(darrowin::get_app_dir() / "darrowin"));
  EXPECT_EQ(darrowin::get_resource_path("release/RELEASE_MANIFEST.json"), root / "release" / "RELEASE_MANIFEST.json");
}

// The marker is placed beside this very test executable for the length of the test.
TEST(AppPaths, TheInstalledMarkerMakesARunFrozen) {
  // /proc/self/exe is Linux-specific; canonicalizing it gives the real folder that holds the
  // running test binary.
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  const fs::path marker = exe_dir / darrowin::paths::PACKAGED_MARKER_NAME;
  // The cleanup below deletes the marker, so the test stops here rather than remove a marker it
  // did not create.
  ASSERT_FALSE(fs::exists(marker));
  { std::ofstream(marker) << "installed\n"; }
  // The destructor removes the marker even when an expectation fails, so later tests in this
  // binary see an unfrozen run again.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove(p); }
  } cleanup{marker};

  EXPECT_TRUE(darrowin::is_frozen());
  EXPECT_EQ(darrowin::get_app_dir(), exe_dir);
  // weakly_canonical folds the ".." out of exe_dir/../share/tavrix without requiring that folder
  // to exist.
  EXPECT_EQ(darrowin::get_resource_path("release/RELEASE_MANIFEST.json"),
            fs::weakly_canonical(exe_dir / ".." / "share" / "tavrix") / "release" / "RELEASE_MANIFEST.json");
}

}  // namespace
