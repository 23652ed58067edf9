// tavrix-dev replay, black-box: what a developer or a test suite sees of it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "run_tool.h"

namespace {

using nlohmann::ordered_json;
using tavrix_test::run_tool;

// The demo stream that ships with the tool's sources.
const std::string kSample = std::string(TAVRIX_SOURCE_DIR) + "/tools/samples/demo_session.jsonl";

// A stream line: a frame of the synthetic hands used by the demo session, or a command.
std::string frame(double t, const std::string& pose) {
  // Built once, on the first call: the demo is replayed and each output line paired with its input
  // line, so the first frame recognized as a gesture supplies that pose's landmarks and later
  // frames of the same gesture are skipped.
  static const std::map<std::string, std::string> hands = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(kSample);
    // The demo's frames, keyed by the gesture replay recognizes in them.
    const auto result = run_tool("replay '" + kSample + "'");
    std::istringstream out(result.out);
    std::string input_line, output_line;
    // Reading stops at the shorter stream, so the trailing summary output line, which has no input
    // line, is never paired.
    while (std::getline(in, input_line) && std::getline(out, output_line)) {
      const auto o = ordered_json::parse(output_line);
      // dump() turns the landmarks back into text so they can be spliced into a new stream line.
      if (o.contains("gesture") && !m.count(o["gesture"])) m[o["gesture"]] = ordered_json::parse(input_line)["landmarks"].dump();
    }
    return m;
  }();
  // at() throws when the demo never showed the pose, so a missing pose fails the test instead of
  // producing an empty frame.
  return "{\"t\": " + ordered_json(t).dump() + ", \"landmarks\": " + hands.at(pose) + "}\n";
}
// The name is inserted without escaping, so only plain command names go through here.
std::string command(double t, const std::string& name) {
  return "{\"t\": " + ordered_json(t).dump() + ", \"command\": \"" + name + "\"}\n";
}

// The output has one line per input line plus a final summary line; across all frames, move, click
// and scroll events appear, and the session ends in emergency stop.
TEST(Replay, DemoSessionDrivesEveryKindOfInput) {
  const auto r = run_tool("replay '" + kSample + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.lines();
  std::ifstream in(kSample);
  // Counts newline characters, so a last line without a trailing newline would not be counted.
  const auto input_lines = std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  ASSERT_EQ(static_cast<long>(lines.size()), input_lines + 1);
  std::set<std::string> kinds;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    for (const auto& e : ordered_json::parse(lines[i]).value("events", ordered_json::array())) kinds.insert(e[0]);
  EXPECT_EQ(kinds, (std::set<std::string>{"move", "click", "scroll"}));
  const auto last_frame = ordered_json::parse(lines[lines.size() - 2]);
  EXPECT_EQ(last_frame["status"], "Emergency stopped");
  const auto summary = ordered_json::parse(lines.back())["summary"];
  EXPECT_EQ(summary["camera_status"], "replay");
  EXPECT_EQ(summary["calibration_status"], "using_defaults");
  EXPECT_GE(summary["emergency_stop_count"].get<int>(), 1);
  // Eight reliability settings, the same eight keys the bundle's reliability summary lists.
  EXPECT_EQ(summary["settings"].size(), 8u);
}

// Input keys come first, then the added fields in a fixed order. Integer t stays 3 and confidence
// prints as 0.0. Null landmarks count as no hand, and the duration is 4 - 3 = 1.0.
TEST(Replay, LinesKeepTheirNumberKindsAndKeyOrder) {
  const auto r = run_tool("replay -", "{\"t\": 3, \"command\": \"enable\"}\n{\"t\": 4, \"landmarks\": null}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.lines();
  EXPECT_EQ(lines[0], R"({"t": 3, "command": "enable", "status": "Enabled"})");
  EXPECT_EQ(lines[1], R"({"t": 4, "gesture": "no_hand", "confidence": 0.0, "stable": null, "status": "Enabled", "events": []})");
  const auto summary = ordered_json::parse(lines[2])["summary"];
  EXPECT_EQ(summary["session_duration_seconds"].dump(), "1.0");  // started at the first line, a command
  EXPECT_EQ(summary["hand_detection_rate"].dump(), "0.0");
}

TEST(Replay, CameraStopAndStartAsTheWindowDoes) {
  // Output line i answers input line i, so indexes below refer to this order, with the summary at
  // index 9.
  const std::string stream = command(0, "stop_camera") + command(0.1, "enable") + command(0.2, "pause") +
                             command(0.3, "start_camera") + command(0.4, "enable") + frame(0.5, "index_up") +
                             command(0.6, "stop_camera") + frame(0.7, "index_up") + command(0.8, "emergency_stop");
  // --screen 800x600 bounds cursor coordinates, so the move's x must come out below 800.
  const auto r = run_tool("replay --screen 800x600 -", stream);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.lines();
  const auto status = [&](int i) { return ordered_json::parse(lines[i])["status"].get<std::string>(); };
  EXPECT_EQ(status(1), "Disabled");  // enable refused without a camera
  EXPECT_EQ(status(4), "Enabled");
  const auto moved = ordered_json::parse(lines[5])["events"];
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_LT(moved[0][1].get<int>(), 800);
  EXPECT_EQ(ordered_json::parse(lines[7])["events"], ordered_json::array());  // no controller, no input
  EXPECT_EQ(status(8), "Emergency stopped");
  EXPECT_EQ(ordered_json::parse(lines[9])["summary"]["emergency_stop_count"], 1);
}

// A stream to reject and the 1-based line number the error must name.
struct BadStream {
  const char* name;
  std::string text;
  int failing_line;
};

class ReplayRejects : public testing::TestWithParam<BadStream> {};

// Lines before the failing one are still printed, so the output has exactly failing_line - 1
// lines, and the error cites <stdin>:N:.
TEST_P(ReplayRejects, NamesTheLineAfterPrintingThoseBefore) {
  const auto& c = GetParam();
  const auto r = run_tool("replay -", c.text);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("<stdin>:" + std::to_string(c.failing_line) + ":"), std::string::npos) << r.err;
  EXPECT_EQ(static_cast<int>(r.lines().size()), c.failing_line - 1);
}

// name becomes the test's suffix. Each case breaks one rule: time going backwards, malformed JSON,
// a non-object, an unknown command, a missing or boolean t, a command and landmarks together, too
// few landmarks, a one-coordinate point, and an empty line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayRejects,
    testing::Values(BadStream{"decreasing_time", command(1, "enable") + command(2, "pause") + command(1.5, "pause"), 3},
                    BadStream{"not_json", command(1, "enable") + "{oops\n", 2},
                    BadStream{"not_an_object", "[1, 2]\n", 1},
                    BadStream{"unknown_command", command(1, "launch"), 1},
                    BadStream{"missing_time", "{\"command\": \"enable\"}\n", 1},
                    BadStream{"boolean_time", "{\"t\": true, \"command\": \"enable\"}\n", 1},
                    BadStream{"both_forms", "{\"t\": 1, \"command\": \"enable\", \"landmarks\": null}\n", 1},
                    BadStream{"short_hand", "{\"t\": 1, \"landmarks\": [[0.5, 0.5], [0.4, 0.4]]}\n", 1},
                    BadStream{"bad_point", "{\"t\": 1, \"landmarks\": [[0.5]]}\n", 1},
                    BadStream{"blank_line", command(1, "enable") + "\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Mapping pinch to copy with one-frame stability makes a single pinch frame emit ctrl+c at once;
// remapping fist is refused with status 1 because fist must stay mapped to pause_control.
TEST(Replay, UsesTheValidatedConfiguration) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto remapped = dir / "tavrix-replay-remapped.json";
  tavrix_test::write_text(remapped, R"({"gesture_mappings": {"pinch": "copy"}, "gesture_stability_frames": 1})");
  const auto r = run_tool("replay --config '" + remapped.string() + "' -",
                          command(0, "enable") + frame(0.1, "pinch"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ordered_json::parse(r.lines()[1])["events"], ordered_json::parse(R"([["hotkey", "ctrl", "c"]])"));

  const auto rejected = dir / "tavrix-replay-rejected.json";
  tavrix_test::write_text(rejected, R"({"gesture_mappings": {"fist": "copy"}})");
  const auto bad = run_tool("replay --config '" + rejected.string() + "' -", command(0, "enable"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Protected gesture fist must remain mapped to pause_control"), std::string::npos);
  std::filesystem::remove(remapped);
  std::filesystem::remove(rejected);
}

// A missing stream argument, a bad --screen value, a missing stream file and a missing config file
// all exit 2; --help exits 0 and prints the usage line.
TEST(Replay, BadUsage) {
  EXPECT_EQ(run_tool("replay").status, 2);
  EXPECT_EQ(run_tool("replay --screen 12 -").status, 2);
  EXPECT_EQ(run_tool("replay /nonexistent/stream.jsonl").status, 2);
  EXPECT_EQ(run_tool("replay --config /nonexistent/config.json -").status, 2);
  const auto help = run_tool("replay --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: tavrix-dev replay"), std::string::npos);
}

}  // namespace
