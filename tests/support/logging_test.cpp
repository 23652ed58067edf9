// The log: layout, redaction of both outputs, levels, reconfiguration, rotation and
// records written from two threads.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include "darrowin/errors.h"
#include "darrowin/logging_setup.h"
#include "darrowin/rotating_file_sink.h"
#include "test_env.h"

using tavrix_test::read_file;
using tavrix_test::ScopedEnv;
using tavrix_test::TempDir;
using tavrix_test::write_file;
namespace fs = std::filesystem;

namespace {

// The time layout ends in milliseconds after a comma, not a dot.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";

// Uses getline, so a final newline yields no empty trailing entry, and text without any newline
// gives one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searching resumes one character after each match start, so overlapping matches are counted too.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Standard error redirected into a file while it lives.
class StderrCapture {
 public:
  // stdio is flushed first so that earlier buffered output still reaches the real stderr. Then fd
  // 2 is saved with dup and pointed at a fresh file. The temporary descriptor can be closed
  // because fd 2 keeps its own reference.
  StderrCapture() : _file(_dir / "stderr.txt") {
    std::fflush(stderr);
    _saved = ::dup(2);
    const int fd = ::open(_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores before reading, which flushes and completes the file; after this, output goes to the
  // real stderr again.
  std::string text() {
    restore();
    return read_file(_file);
  }

 private:
  // _saved of -1 marks "already restored", so text() followed by the destructor restores only
  // once.
  void restore() {
    if (_saved < 0) return;
    std::fflush(stderr);
    ::dup2(_saved, 2);
    ::close(_saved);
    _saved = -1;
  }
  // Declared before _file because _file's initializer reads _dir.
  TempDir _dir;
  fs::path _file;
  int _saved = -1;
};

// A home of its own with the log configured in it.
struct LogHome {
  // Declared before `home`, so the directory exists before HOME points at it and is removed only
  // after that setting is destroyed.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  // The path under HOME where configuration is expected to place the log file.
  fs::path log() const { return dir / ".darrowin" / "logs" / "app.log"; }
};

// With TZ set to UTC the timestamp is fixed. Levels use the long names WARNING and ERROR, a line
// break inside a payload is kept as is, and an email address is redacted.
TEST(RedactingFormatter, LayoutLevelsAndLineBreaks) {
  struct TzReset {
    ~TzReset() { tzset(); }  // runs after `tz` has restored TZ
  } reset_after;
  ScopedEnv tz("TZ", "UTC");
  tzset();
  // 123999 microseconds must print as ",123", so the fraction is truncated, not rounded.
  const auto when = std::chrono::system_clock::from_time_t(1765792800) + std::chrono::microseconds(123999);
  darrowin::RedactingFormatter formatter;
  const struct {
    spdlog::level::level_enum level;
    const char* payload;
    const char* line;
  } cases[] = {
      {spdlog::level::info, "started", "2025-12-15 10:00:00,123 INFO darrowin.camera: started"},
      {spdlog::level::warn, "refused", "2025-12-15 10:00:00,123 WARNING darrowin.camera: refused"},
      {spdlog::level::err, "lost\ndetail mail@x.org", "2025-12-15 10:00:00,123 ERROR darrowin.camera: lost\ndetail [REDACTED_EMAIL]"},
      {spdlog::level::debug, "gesture", "2025-12-15 10:00:00,123 DEBUG darrowin.camera: gesture"},
  };
  for (const auto& c : cases) {
    const spdlog::details::log_msg msg(when, {}, "darrowin.camera", c.level, c.payload);
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    EXPECT_EQ(std::string(out.data(), out.size()), std::string(c.line) + "\n");
  }
  // A custom layout takes %(name)s placeholders. "%%" becomes one percent sign, an unknown
  // placeholder is left verbatim, and a token= value is redacted.
  darrowin::RedactingFormatter custom("[%(levelname)s] 100%% %(unknown)s %(message)s");
  const spdlog::details::log_msg msg(when, {}, "n", spdlog::level::info, "token=abc");
  EXPECT_EQ(custom.format_record(msg), "[INFO] 100% %(unknown)s token=[REDACTED]");
}

// The first configuration creates the log directory. Each configuration writes one initialization
// record to both the file and stderr, so two calls leave two lines: the file is appended to, not
// truncated.
TEST(ConfigureLogging, FirstStartWritesTwoInitializationRecords) {
  LogHome home;
  ASSERT_FALSE(fs::exists(home.log().parent_path()));
  StderrCapture err;
  EXPECT_EQ(darrowin::configure_logging(false, true), home.log());
  EXPECT_EQ(darrowin::get_log_file_path(), home.log());
  EXPECT_EQ(darrowin::get_log_dir(), home.log().parent_path());
  darrowin::configure_logging(false, true);
  const std::regex init(kStamp + " INFO darrowin.logging_setup: Logging initialized at app.log with level INFO");
  const auto lines = lines_of(read_file(home.log()));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, init)) << line;
  EXPECT_EQ(count(err.text(), "Logging initialized at app.log with level INFO"), 2);
}

// Repeated configuration must not stack outputs. A logger taken before any configuration and the
// same name looked up again each write exactly once to each output.
TEST(ConfigureLogging, EveryRecordOnceInEachOutputAfterManyConfigurations) {
  LogHome home;
  auto early = darrowin::get_logger("darrowin.camera");  // obtained before any configuration
  StderrCapture err;
  for (int i = 0; i < 3; ++i) darrowin::configure_logging(false, true);
  early->info("camera opened with index {}", 7);
  darrowin::get_logger("darrowin.camera")->warn("same logger");
  EXPECT_EQ(count(read_file(home.log()), "INFO darrowin.camera: camera opened with index 7\n"), 1);
  EXPECT_EQ(count(read_file(home.log()), "WARNING darrowin.camera: same logger\n"), 1);
  EXPECT_EQ(count(err.text(), "camera opened with index 7\n"), 1);
}

// A logger that already exists follows reconfiguration to the file under the new HOME, and nothing
// more reaches the old file.
TEST(ConfigureLogging, ReconfigurationMovesEveryLoggerToTheNewFile) {
  LogHome first;
  auto logger = darrowin::get_logger("darrowin.controller");
  StderrCapture err;
  darrowin::configure_logging(false, true);
  logger->info("into the first");
  {
    LogHome second;
    darrowin::configure_logging(false, true);
    logger->info("into the second");
    EXPECT_EQ(count(read_file(second.log()), "into the second"), 1);
    EXPECT_EQ(count(read_file(first.log()), "into the second"), 0);
    EXPECT_EQ(count(read_file(first.log()), "into the first"), 1);
    darrowin::configure_logging(false, true);  // back out of the home about to be removed
  }
}

// A plain file named .darrowin blocks the log directory, so configuration throws. The earlier file
// and INFO level stay in force afterwards, and the requested DEBUG level is not applied.
TEST(ConfigureLogging, AFailedConfigurationKeepsTheEarlierOne) {
  LogHome good;
  StderrCapture err;
  darrowin::configure_logging(false, true);
  {
    TempDir bad;
    write_file(bad / ".darrowin", "a file where the folder should be");
    ScopedEnv home("HOME", bad.path().string());
    EXPECT_THROW(darrowin::configure_logging(true, true), std::exception);
  }
  darrowin::get_logger("app")->info("still here");
  darrowin::get_logger("app")->debug("still at INFO");
  EXPECT_FALSE(darrowin::debug_logging_active());
  EXPECT_EQ(count(read_file(good.log()), "INFO app: still here"), 1);
  EXPECT_EQ(count(read_file(good.log()), "still at INFO"), 0);
}

// The first argument selects DEBUG. Only records written while it was active appear, once in each
// output, and debug_logging_active follows the latest configuration.
TEST(ConfigureLogging, TheLevelAppliesToBothOutputs) {
  LogHome home;
  auto logger = darrowin::get_logger("darrowin.frame_pipeline");
  StderrCapture err;
  darrowin::configure_logging(false, true);
  EXPECT_FALSE(darrowin::debug_logging_active());
  logger->debug("gesture changed to {}", "pinch");
  darrowin::configure_logging(true, true);
  EXPECT_TRUE(darrowin::debug_logging_active());
  logger->debug("gesture changed to {}", "fist");
  darrowin::configure_logging(false, true);
  EXPECT_FALSE(darrowin::debug_logging_active());
  const std::string file = read_file(home.log());
  const std::string console = err.text();
  for (const std::string& out : {file, console}) {
    EXPECT_EQ(count(out, "gesture changed to pinch"), 0);
    EXPECT_EQ(count(out, "DEBUG darrowin.frame_pipeline: gesture changed to fist"), 1);
    EXPECT_EQ(count(out, "Logging initialized at app.log with level DEBUG"), 1);
  }
}

// log_exception writes the message, then one line per nested exception from the outermost inward,
// each as its qualified type name and what(). Redaction covers formatted arguments and exception
// text in both outputs.
TEST(ConfigureLogging, RecordsAndErrorDetailsAreRedactedInBothOutputs) {
  LogHome home;
  StderrCapture err;
  darrowin::configure_logging(false, true);
  auto app = darrowin::get_logger("app");
  app->info("signed in as {}", "alice@example.com");
  try {
    try {
      throw darrowin::ValueError("inner for bob@example.org");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer password=hunter2"));
    }
  } catch (...) {
    darrowin::log_exception(*app, "Export failed");
  }
  const std::string expected_tail =
      "ERROR app: Export failed\n"
      "std::runtime_error: outer password=[REDACTED]\n"
      "darrowin::ValueError: inner for [REDACTED_EMAIL]\n";
  for (const std::string& out : {read_file(home.log()), err.text()}) {
    EXPECT_EQ(count(out, "INFO app: signed in as [REDACTED_EMAIL]\n"), 1) << out;
    EXPECT_NE(out.find(expected_tail), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    // Neither email domain may survive anywhere in either output.
    EXPECT_EQ(out.find("example."), std::string::npos);
  }
}

// The rotation rule, at the file output itself with a plain "%v" layout (record + "\n").
class Rotation : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path log = dir / "app.log";

  // A logger of its own over a RotatingFileSink. The "%v" pattern and "\n" ending make each record
  // exactly its text plus one byte, so sizes can be counted precisely.
  std::shared_ptr<spdlog::logger> logger(std::uint64_t max_bytes, int backups) {
    auto sink = std::make_shared<darrowin::RotatingFileSink>(log, max_bytes, backups);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    return std::make_shared<spdlog::logger>("rotation", sink);
  }
  // Backups append ".N" to the full file name; .1 is always the newest.
  fs::path backup(int i) const { return fs::path(log.string() + "." + std::to_string(i)); }
};

// A write rotates first when the current size plus the record would reach max_bytes, not only when
// it would exceed it.
TEST_F(Rotation, RotatesBeforeAWriteThatWouldReachTheLimit) {
  auto l = logger(100, 3);
  const std::string a(49, 'a'), b(49, 'b'), c(48, 'c');
  l->info(a);
  l->info(b);  // 50 + 50 reaches 100: rotate first
  EXPECT_EQ(read_file(backup(1)), a + "\n");
  EXPECT_EQ(read_file(log), b + "\n");
  l->info(c);  // 50 + 49 stays below 100
  EXPECT_EQ(read_file(log), b + "\n" + c + "\n");
  EXPECT_FALSE(fs::exists(backup(2)));
}

// A record larger than the limit goes into an empty file unrotated, so no empty backup is made.
// The following write rotates it out.
TEST_F(Rotation, AnEmptyFileIsNeverRotated) {
  auto l = logger(100, 3);
  const std::string big(300, 'x');
  l->info(big);
  EXPECT_EQ(read_file(log), big + "\n");
  EXPECT_FALSE(fs::exists(backup(1)));
  l->info("next");
  EXPECT_EQ(read_file(backup(1)), big + "\n");
  EXPECT_EQ(read_file(log), "next\n");
}

// The earlier 96 bytes count. Each 61-byte record pushes the size to at least 100, so every write
// rotates. After five writes, '2' to '4' fill .3 to .1, while '1' and the old content are dropped
// beyond three backups.
TEST_F(Rotation, KeepsThreeBackupsNewestFirstAndCountsTheExistingFile) {
  write_file(log, std::string(95, 'o') + "\n");  // 96 bytes from an earlier run
  auto l = logger(100, 3);
  for (char r : {'1', '2', '3', '4', '5'}) l->info(std::string(60, r));
  EXPECT_EQ(read_file(log), std::string(60, '5') + "\n");
  EXPECT_EQ(read_file(backup(1)), std::string(60, '4') + "\n");
  EXPECT_EQ(read_file(backup(2)), std::string(60, '3') + "\n");
  EXPECT_EQ(read_file(backup(3)), std::string(60, '2') + "\n");
  EXPECT_FALSE(fs::exists(backup(4)));
}

// With zero backups the file simply grows past the limit.
TEST_F(Rotation, NoBackupsMeansNoRotation) {
  auto l = logger(10, 0);
  l->info("first record");
  l->info("second record");
  EXPECT_EQ(read_file(log), "first record\nsecond record\n");
}

// The directory at app.log.1 makes the rename fail when 14 + 14 bytes reach 20. The sink swallows
// that failure and keeps appending to the current file.
TEST_F(Rotation, AFailedRotationKeepsWritingToTheCurrentFile) {
  fs::create_directories(backup(1) / "occupied");  // app.log cannot be renamed onto it
  auto l = logger(20, 1);
  l->info("first record.");
  EXPECT_NO_THROW(l->info("second record"));
  EXPECT_EQ(read_file(log), "first record.\nsecond record\n");
}

// Each line must match one whole record, so torn or interleaved writes fail the regex. A huge
// limit checks the record count; a 3000-byte limit forces many rotations during the concurrent
// writes.
TEST(ConcurrentLogging, RecordsOfTwoThreadsNeverInterleave) {
  for (const std::int64_t max_bytes : {std::int64_t{100000000}, std::int64_t{3000}}) {
    LogHome home;
    StderrCapture err;
    darrowin::configure_logging(false, true, max_bytes, 3);
    constexpr int kRecords = 400;
    // "ab" plus nineteen " ab" gives 59 characters, matched by ab( ab){19} below.
    std::string filler = "ab";  // spaced, so that redaction leaves it alone
    for (int i = 0; i < 19; ++i) filler += " ab";
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        auto logger = darrowin::get_logger("worker" + std::to_string(t));
        for (int i = 0; i < kRecords; ++i) logger->info("thread {} record {} {}", t, i, filler);
      });
    for (auto& th : threads) th.join();
    (void)err.text();

    // \2 refers back to the worker digit, so a line from worker1 must also say "thread 1".
    const std::regex whole(kStamp + " INFO (darrowin\\.logging_setup: Logging initialized at app\\.log with level INFO|"
                                    "worker([01]): thread \\2 record \\d+ ab( ab){19})");
    int records = 0;
    for (const fs::path& file : {home.log(), fs::path(home.log().string() + ".1"), fs::path(home.log().string() + ".2"),
                                 fs::path(home.log().string() + ".3")}) {
      const std::string text = read_file(file);
      if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n');
      }
      for (const auto& line : lines_of(text)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++records;
      }
      // Since rotation happens before a write would reach the limit, no file under the small limit
      // may reach 3000 bytes.
      if (max_bytes == 3000 && fs::exists(file)) {
        EXPECT_LT(fs::file_size(file), 3000u);
      }
    }
    if (max_bytes == 100000000) {
      // 800 worker records plus one initialization record; the count is only checked when nothing
      // could have rotated away.
      EXPECT_EQ(records, 2 * kRecords + 1);
    }
    // Three backups are kept, so a fourth must never appear.
    EXPECT_FALSE(fs::exists(home.log().string() + ".4"));
    darrowin::configure_logging(false, true);
  }
}

}  // namespace
