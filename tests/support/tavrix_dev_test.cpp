// tavrix-dev config, redact and calibrate, run as a user runs them: exit statuses, exact
// output and effects on disk.
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "darrowin/json_writer.h"
#include "hand_poses.h"
#include "test_env.h"

using darrowin::ConfigMap;
using tavrix_test::read_file;
using tavrix_test::TempDir;
using tavrix_test::testdata;
using tavrix_test::write_file;
namespace fs = std::filesystem;

namespace {

// status is the tool's exit code, or -1 when it did not exit normally; out and err hold everything
// written to standard output and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Wraps a string in single quotes for the shell and writes each embedded quote as '\'', so it's
// becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs tavrix-dev with `args`, `input` on standard input and HOME set to `home`.
Outcome tavrix_dev(const std::vector<std::string>& args, const std::string& input = "", const fs::path& home = "") {
  // All three streams go through files in a fresh temporary folder, which also serves as HOME when
  // none is given, so runs never touch the real user's home.
  TempDir io;
  write_file(io / "in", input);
  std::string command = "HOME=" + quoted(home.empty() ? io.path().string() : home.string()) + " " +
                        quoted(TAVRIX_DEV_BINARY);
  for (const auto& a : args) command += " " + quoted(a);
  command += " <" + quoted((io / "in").string()) + " >" + quoted((io / "out").string()) + " 2>" +
             quoted((io / "err").string());
  // std::system runs the line through the shell; its raw result is a wait status, which WIFEXITED
  // and WEXITSTATUS decode.
  const int raw = std::system(command.c_str());
  // A run ended by a signal reports -1, which no test expects, so it fails the status checks.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(io / "out"), read_file(io / "err")};
}

// The golden files fix the exact bytes printed, trailing newline included.
TEST(TavrixDevConfig, DefaultsAndLoadPrintTheWrittenForm) {
  const Outcome defaults = tavrix_dev({"config", "defaults"});
  EXPECT_EQ(defaults.status, 0);
  EXPECT_EQ(defaults.out, read_file(testdata("config/default_config.json")));

  // The loaded file is printed in its written form and compared byte for byte with the expected
  // file.
  const Outcome load = tavrix_dev({"config", "load", testdata("config/kinds_input.json").string()});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.out, read_file(testdata("config/kinds_expected.json")));
}

// Status 1 marks a file that parses but fails validation, such as a top-level array or a forbidden
// setting; status 2 marks JSON that does not parse and bad usage. The parse error text is not
// fixed, only that it names the file.
TEST(TavrixDevConfig, LoadFailuresAndTheirExitStatuses) {
  TempDir dir;
  const fs::path list = dir / "list.json", remote = dir / "remote.json", broken = dir / "broken.json";
  write_file(list, "[1]");
  write_file(remote, R"({"diagnostics": {"remote_crash_reporting_enabled": true}})");
  write_file(broken, "{\"camera_index\": 0,");
  const struct {
    fs::path file;
    int status;
    std::string err;
  } cases[] = {
      {list, 1, "error: Config file must contain a JSON object: " + list.string() + "\n"},
      {remote, 1, "error: diagnostics.remote_crash_reporting_enabled must remain false\n"},
      {broken, 2, ""},
  };
  for (const auto& c : cases) {
    const Outcome r = tavrix_dev({"config", "load", c.file.string()});
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.out, "");
    // For cases without a fixed message, only the file path has to appear in the error.
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_NE(r.err.find(c.file.string()), std::string::npos) << r.err;
  }
  // A missing file argument and an unknown subcommand are both usage errors.
  EXPECT_EQ(tavrix_dev({"config", "load"}).status, 2);
  EXPECT_EQ(tavrix_dev({"config", "frobnicate", "x"}).status, 2);
}

// A missing file is created with defaults and reported with null error and backup. A non-object
// file is kept under a numbered .invalid- name beside it and replaced with defaults, and the
// failure is logged on standard error; the exit status stays 0 in both cases.
TEST(TavrixDevConfig, RuntimeCreatesRepairsAndRecovers) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  Outcome r = tavrix_dev({"config", "runtime", path.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"error\": null, \"backup\": null}\n");
  EXPECT_EQ(read_file(path), read_file(testdata("config/default_config.json")));

  write_file(path, "[1]");
  r = tavrix_dev({"config", "runtime", path.string()});
  EXPECT_EQ(r.status, 0);
  // The groups capture the reported path and the backup's file name, so the backup can be opened
  // and checked to hold the original bytes.
  const std::regex report(
      R"re(\{"error": "Config file must contain a JSON object: (.*)", "backup": "(config\.json\.invalid-\d+)"\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, report)) << r.out;
  EXPECT_EQ(m[1].str(), path.string());
  EXPECT_EQ(read_file(dir / m[2].str()), "[1]");
  EXPECT_EQ(read_file(path), read_file(testdata("config/default_config.json")));
  EXPECT_NE(r.err.find("ERROR app: Configuration load failed; using defaults"), std::string::npos) << r.err;
}

// Text mode works line by line and ends every line with a newline, adding one after "last"; an
// invalid byte and an empty line pass through unchanged.
TEST(TavrixDevRedact, LinesPathsAndJson) {
  Outcome r = tavrix_dev({"redact"}, "to a@b.io\npassword = x, y\n\xff bad token=1\n\nlast");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "to [REDACTED_EMAIL]\npassword=[REDACTED], y\n\xff bad token=[REDACTED]\n\nlast\n");

  TempDir home;
  // HOME is pointed at the temporary folder, so that prefix of the given path becomes %HOME%.
  r = tavrix_dev({"redact", "--path", (home / ".darrowin" / "config.json").string()}, "", home.path());
  EXPECT_EQ(r.out, "%HOME%/.darrowin/config.json\n");

  // JSON mode pretty-prints with two-space indents, keeps 1.0 as a float, and both accepts and
  // writes NaN.
  r = tavrix_dev({"redact", "--json"}, R"([{"Token": {"a": 1}, "note": "x@y.org", "n": 1.0}, NaN])");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[\n  {\n    \"Token\": \"[REDACTED]\",\n    \"note\": \"[REDACTED_EMAIL]\",\n    \"n\": 1.0\n  },\n  NaN\n]\n");

  // Truncated JSON exits 2 and prints nothing on standard output.
  r = tavrix_dev({"redact", "--json"}, "{\"a\": ");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tavrix_dev({"redact", "--bogus"}).status, 2);
}

// Builds the file format calibrate reads: an object keyed by pose, each pose a list of samples,
// each sample a list of [x, y, z] points.
ConfigMap samples_json(const darrowin::CalibrationSamples& samples) {
  ConfigMap doc = ConfigMap::object();
  for (const auto& [pose, list] : samples) {
    ConfigMap out = ConfigMap::array();
    for (const auto& sample : list) {
      ConfigMap points = ConfigMap::array();
      for (const auto& p : sample) points.push_back(ConfigMap::array({p.x, p.y, p.z}));
      out.push_back(points);
    }
    doc[pose] = out;
  }
  return doc;
}

// The thresholds printed for a good file follow from the Scenario's poses; the extra thumbs_up
// entry, a plain string, leaves the exit status at 0.
TEST(TavrixDevCalibrate, ResultsFailuresAndMalformedSamples) {
  TempDir dir;
  const fs::path good = dir / "good.json";
  ConfigMap doc = samples_json(tavrix_test::Scenario().samples());
  doc["thumbs_up"] = "ignored";
  write_file(good, darrowin::dump_json(doc));
  Outcome r = tavrix_dev({"calibrate", good.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"enabled\": true,\n  \"pinch_threshold\": 0.0405,\n  \"finger_raise_margin\": 0.028,\n"
            "  \"thumb_raise_margin\": 0.0175,\n  \"fist_curl_threshold\": 0.033,\n"
            "  \"palm_openness_threshold\": 0.2325\n}\n");

  tavrix_test::Scenario same;
  // A pinch identical to the open palm gives calibration no difference to measure, which is a
  // status 1 failure with a fixed message.
  same.pinch = same.open_palm;
  write_file(dir / "unusable.json", darrowin::dump_json(samples_json(same.samples())));
  r = tavrix_dev({"calibrate", (dir / "unusable.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: Pinch sample is not meaningfully different from open palm\n");

  ConfigMap bad_point = doc;
  // The fourth point of the first fist sample gets a string for y; below, the first point of the
  // first pinch sample gets a NaN y.
  bad_point["fist"][0][3] = ConfigMap::array({0.1, "y", 0.0});
  ConfigMap nan_point = doc;
  nan_point["pinch"][0][0] = ConfigMap::array({0.1, NAN, 0.0});
  // Each malformed input (not an object, truncated, a non-numeric or NaN coordinate, a pose that
  // is not a list) exits 2 and names the file.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"list.json", "[1]"}, {"broken.json", "{"}, {"bad_point.json", darrowin::dump_json(bad_point)},
           {"nan_point.json", darrowin::dump_json(nan_point)}, {"pose.json", R"({"fist": {"a": 1}})"}}) {
    write_file(dir / name, text);
    r = tavrix_dev({"calibrate", (dir / name).string()});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.err.find((dir / name).string()), std::string::npos) << r.err;
  }
  // A file that does not exist is also status 2, named in the error.
  r = tavrix_dev({"calibrate", (dir / "missing.json").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("missing.json"), std::string::npos);
}

}  // namespace
