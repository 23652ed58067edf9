// tavrix-dev track as a user runs it: one JSON line per image or video frame, --draw,
// --bench, and the usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/tools/run_tool.h"
#include "vision_test_support.h"

namespace darrowin {
namespace {

using nlohmann::ordered_json;
using tavrix_test::run_tool;
using namespace darrowin::test_support;

// Single-quotes the path so it stays one argument in the command string even if the directory name
// has spaces.
std::string image(const char* name) { return "'" + (hands_data_dir() / "images" / name).string() + "'"; }

// ordered_json keeps insertion order, so the keys come back in the order the tool printed them,
// which lets tests check the exact field order.
std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(TrackCommand, PrintsOneLinePerImageAndDrawsPreviews) {
  // The process id in the name keeps concurrent test runs from sharing one preview directory.
  const auto dir = std::filesystem::temp_directory_path() / ("tavrix-track-draw-" + std::to_string(::getpid()));
  const auto r = run_tool("track --draw '" + dir.string() + "' " + image("fist_hagrid_fist.jpg") + " " +
                          image("no_hand_gr_video_f0000.jpg"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto hand = ordered_json::parse(lines[0]);
  EXPECT_THAT(keys_of(hand), ::testing::ElementsAre("input", "width", "height", "landmarks", "ms"));
  EXPECT_EQ(hand["width"], 292);
  ASSERT_EQ(hand["landmarks"].size(), 21u);
  EXPECT_EQ(hand["landmarks"][0].size(), 3u);
  EXPECT_GT(hand["ms"].get<double>(), 0.0);
  // An image without a hand still prints its line, with landmarks set to null.
  EXPECT_TRUE(ordered_json::parse(lines[1])["landmarks"].is_null());
  const cv::Mat drawn = cv::imread((dir / "fist_hagrid_fist.png").string());
  const cv::Mat original = cv::imread((hands_data_dir() / "images" / "fist_hagrid_fist.jpg").string());
  ASSERT_EQ(drawn.size(), original.size());
  // A maximum absolute pixel difference above zero shows the preview is not just a copy of the
  // input.
  EXPECT_GT(cv::norm(drawn, original, cv::NORM_INF), 0.0);  // the hand is drawn
  const cv::Mat undrawn = cv::imread((dir / "no_hand_gr_video_f0000.png").string());
  // Without a hand, the PNG preview matches the decoded input pixel for pixel.
  EXPECT_EQ(cv::norm(undrawn, cv::imread((hands_data_dir() / "images" / "no_hand_gr_video_f0000.jpg").string()),
                     cv::NORM_INF),
            0.0);
  std::filesystem::remove_all(dir);
}

TEST(TrackCommand, PrintsEveryVideoFrame) {
  const std::string clip = "'" + (hands_data_dir() / "point_up_sweep_960x540_30fps.avi").string() + "'";
  const auto r = run_tool("track " + clip);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.lines();
  // One line per decoded frame, 120 for this clip, each carrying its zero-based frame index.
  ASSERT_EQ(lines.size(), 120u);
  for (std::size_t f = 0; f < lines.size(); ++f) ASSERT_EQ(ordered_json::parse(lines[f])["frame"], f);
  EXPECT_THAT(keys_of(ordered_json::parse(lines[0])),
              ::testing::ElementsAre("input", "frame", "width", "height", "landmarks", "ms"));
}

TEST(TrackCommand, BenchPrintsAMedianPerInputAndATotal) {
  const auto r = run_tool("track --bench 3 " + image("fist_hagrid_fist.jpg") + " " + image("four_hagrid_07fdea90.jpg"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.lines();
  // One line per input plus a closing total line.
  ASSERT_EQ(lines.size(), 3u);
  const auto first = ordered_json::parse(lines[0]);
  for (const char* key : {"median_ms", "min_ms", "detection_ms", "landmark_ms", "drawing_ms"}) {
    EXPECT_TRUE(first[key].is_number()) << key;
  }
  EXPECT_EQ(first["runs"], 3);
  // The minimum of three runs can never exceed their median.
  EXPECT_LE(first["min_ms"].get<double>(), first["median_ms"].get<double>());
  const auto total = ordered_json::parse(lines[2]);
  EXPECT_EQ(total["inputs"], 2);
  // Total runs are inputs times --bench, 2 × 3 = 6.
  EXPECT_EQ(total["runs"], 6);
}

TEST(TrackCommand, UsageErrorsExitWithTwo) {
  // A file that exists but is text, for the neither-image-nor-video case.
  const auto text = std::filesystem::path(TAVRIX_SOURCE_DIR) / "tests/data/hands/NOTICE.md";
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"track", "no input given"},
      {"track --bench 0 " + image("fist_hagrid_fist.jpg"), "--bench expects a positive whole number"},
      {"track --frobnicate " + image("fist_hagrid_fist.jpg"), "unknown option"},
      {"track /nonexistent/hand.jpg", "/nonexistent/hand.jpg: no such file"},
      {"track '" + text.string() + "'", "NOTICE.md: neither an image nor a video"},
  };
  // Every usage error exits with status 2, names the problem on stderr and prints nothing to
  // stdout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = run_tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.message));
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace darrowin
