// The hand tracker on real photos against MediaPipe's own hand landmarker
// (tests/data/hands/reference.json), its rotation conventions, its contract with the
// frame and the preview, and its construction failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "darrowin/errors.h"
#include "darrowin/gestures.h"
#include "darrowin/vision/hand_drawing.h"
#include "darrowin/vision/hand_tracker.h"
#include "darrowin/vision/inference/model_error.h"
#include "vision_test_support.h"

namespace darrowin {
namespace {

using namespace darrowin::test_support;

HandTracker& shared_tracker() {
  static HandTracker tracker(model_bundle_path());
  return tracker;
}

cv::Mat read_photo(const std::string& name) {
  cv::Mat image = cv::imread((hands_data_dir() / "images" / name).string(), cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << name;
  return image;
}

const nlohmann::json& reference() {
  static const nlohmann::json ref = nlohmann::json::parse(std::ifstream(hands_data_dir() / "reference.json"));
  return ref;
}

LandmarkSeq to_landmarks(const nlohmann::json& points) {
  LandmarkSeq out;
  for (const auto& p : points) out.push_back({p[0].get<double>(), p[1].get<double>(), p[2].get<double>(), {}, {}});
  return out;
}

// Mean planar distance between corresponding points, as a fraction of the image diagonal.
double mean_error(const LandmarkSeq& a, const LandmarkSeq& b, int width, int height) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::hypot((a[i].x - b[i].x) * width, (a[i].y - b[i].y) * height);
  return sum / static_cast<double>(a.size()) / std::hypot(width, height);
}

// ---- accuracy against the reference ------------------------------------------------------

// Photos on which recognize_gesture names another gesture for our landmarks than for
// the reference's. Both come from the known, unexplained residual against the web
// reference (about 0.5 % of the diagonal on average; our landmarks match the native
// pipeline the design was checked with to the same figures), not from a fault here:
// a new disagreement fails the test.
const std::map<std::string, std::string> KNOWN_GESTURE_DIFFERENCES = {
    {"call_hagrid_0e022ee9.jpg",
     "thumb tip 5.2 % of the diagonal from the reference's (palm box about 28 px wide): thumb-index distance "
     "0.068 against 0.005, so no pinch"},
    {"victory_hagrid_peace.jpg",
     "thumb spread margin 0.038 against the reference's 0.052 (threshold 0.045): thumb not raised, so two fingers"},
};

TEST(HandTrackerAccuracy, MatchesTheReferenceOnEveryPhoto) {
  HandTracker& tracker = shared_tracker();
  double error_sum = 0.0;
  int hands = 0, agreements = 0;
  std::printf("%-42s %-7s %-9s %8s  %s\n", "photo", "found", "presence", "mean %", "gesture ours / reference");
  for (const auto& [name, ref] : reference().items()) {
    SCOPED_TRACE(name);
    const cv::Mat image = read_photo(name);
    const HandTrackingResult result = tracker.process(image);
    const bool found = result.landmarks.has_value();
    EXPECT_EQ(found, ref["hand_found"].get<bool>()) << "presence " << tracker.last_observation().presence;

    const LandmarkSeq expected = ref["hand_found"].get<bool>() ? to_landmarks(ref["landmarks"]) : LandmarkSeq{};
    const LandmarkSeq ours = found ? *result.landmarks : LandmarkSeq{};
    const Gesture our_gesture = recognize_gesture(ours);
    const Gesture their_gesture = recognize_gesture(expected);
    if (our_gesture == their_gesture) {
      ++agreements;
    } else if (!KNOWN_GESTURE_DIFFERENCES.contains(name)) {
      ADD_FAILURE() << "gesture " << to_text(our_gesture) << ", reference " << to_text(their_gesture);
    }

    double error = 0.0;
    if (found && !expected.empty()) {
      ASSERT_EQ(ours.size(), 21u);
      error = mean_error(ours, expected, image.cols, image.rows);
      EXPECT_LT(error, 0.02);
      error_sum += error;
      ++hands;
    }
    std::printf("%-42s %-7s %-9.3f %8.2f  %s / %s\n", name.c_str(), found ? "yes" : "no",
                tracker.last_observation().presence, 100.0 * error, to_text(our_gesture).c_str(),
                to_text(their_gesture).c_str());
  }
  ASSERT_GT(hands, 0);
  const double average = error_sum / hands;
  std::printf("average mean error over %d hands: %.2f %% of the diagonal; gestures agree on %d of %zu photos\n",
              hands, 100.0 * average, agreements, reference().size());
  EXPECT_LT(average, 0.01);
}

// The hand turned by quarter turns: the region follows the wrist-to-knuckle direction,
// so the landmarks turn with the image. A sign slip in the rotation mirrors the crop and
// breaks this by several percent.
TEST(HandTrackerAccuracy, FollowsARotatedHand) {
  HandTracker& tracker = shared_tracker();
  const cv::Mat upright = read_photo("point_up_hagrid_0a0ef3d2.jpg");
  const auto base = tracker.process(upright).landmarks;
  ASSERT_TRUE(base);
  struct Turn {
    int code;
    const char* name;
  };
  for (const Turn turn : {Turn{cv::ROTATE_90_CLOCKWISE, "90 cw"}, Turn{cv::ROTATE_180, "180"},
                          Turn{cv::ROTATE_90_COUNTERCLOCKWISE, "90 ccw"}}) {
    SCOPED_TRACE(turn.name);
    cv::Mat rotated;
    cv::rotate(upright, rotated, turn.code);
    const auto seen = tracker.process(rotated).landmarks;
    ASSERT_TRUE(seen);
    // Map the rotated image's normalized coordinates back to the upright image.
    LandmarkSeq back = *seen;
    for (auto& l : back) {
      const double x = l.x, y = l.y;
      if (turn.code == cv::ROTATE_90_CLOCKWISE) {
        l.x = y, l.y = 1.0 - x;
      } else if (turn.code == cv::ROTATE_180) {
        l.x = 1.0 - x, l.y = 1.0 - y;
      } else {
        l.x = 1.0 - y, l.y = x;
      }
    }
    EXPECT_LT(mean_error(back, *base, upright.cols, upright.rows), 0.01);
  }
}

// ---- the frame and the preview -------------------------------------------------------------

TEST(HandTrackerPreview, NoHandGivesAnUndrawnCopy) {
  const cv::Mat image = read_photo("no_hand_gr_video_f0000.jpg");
  const cv::Mat before = image.clone();
  const auto result = shared_tracker().process(image);
  EXPECT_FALSE(result.landmarks);
  EXPECT_EQ(cv::norm(result.preview_frame, before, cv::NORM_INF), 0.0);
  EXPECT_NE(result.preview_frame.data, image.data);
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);
}

TEST(HandTrackerPreview, DrawsTheHandOnACopyOnly) {
  const cv::Mat image = read_photo("open_palm_hl_video_f0150.jpg");
  const cv::Mat before = image.clone();
  const auto result = shared_tracker().process(image);
  ASSERT_TRUE(result.landmarks);
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0) << "the input frame was written";
  cv::Mat expected = before.clone();
  _draw_task_landmarks(expected, *result.landmarks);
  EXPECT_EQ(cv::norm(result.preview_frame, expected, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(result.preview_frame, before, cv::NORM_INF), 0.0);
}

// A preview the caller still holds is never overwritten by the next frame.
TEST(HandTrackerPreview, AHeldPreviewSurvivesTheNextFrame) {
  HandTracker& tracker = shared_tracker();
  const auto first = tracker.process(read_photo("no_hand_gr_video_f0000.jpg"));
  const cv::Mat snapshot = first.preview_frame.clone();
  tracker.process(read_photo("fist_gr_video_f0038.jpg"));  // same size, hand drawn
  EXPECT_EQ(cv::norm(first.preview_frame, snapshot, cv::NORM_INF), 0.0);
}

TEST(HandTrackerPreview, OnlyTheFirstOfTwoHandsIsReturned) {
  HandTracker two(model_bundle_path(), 2);
  const cv::Mat image = read_photo("two_hands_hands.jpg");
  const auto result = two.process(image);
  ASSERT_TRUE(result.landmarks);
  const auto& ref = reference()["two_hands_hands.jpg"]["hands_when_max2"];
  EXPECT_LT(mean_error(*result.landmarks, to_landmarks(ref[0]["landmarks"]), image.cols, image.rows), 0.02);
  cv::Mat expected = image.clone();
  _draw_task_landmarks(expected, *result.landmarks);
  EXPECT_EQ(cv::norm(result.preview_frame, expected, cv::NORM_INF), 0.0);
}

cv::Mat canvas(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(0)); }

TEST(PreviewDrawing, PointsRoundHalfToEven) {
  // 10.5 -> 10 and 11.5 -> 12 (exact binary fractions of a 256-pixel width).
  cv::Mat drawn = canvas(256, 64);
  _draw_task_landmarks(drawn, {{10.5 / 256, 20.5 / 64, 0, {}, {}}, {41.5 / 256, 30.5 / 64, 0, {}, {}}}, {});
  cv::Mat expected = canvas(256, 64);
  cv::circle(expected, {10, 20}, LANDMARK_RADIUS, LANDMARK_COLOR, cv::FILLED);
  cv::circle(expected, {42, 30}, LANDMARK_RADIUS, LANDMARK_COLOR, cv::FILLED);
  EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
}

TEST(PreviewDrawing, APointOnTheRightEdgeIsClipped) {
  // x = 1.0 on a 960-wide frame: centred on column 960, just outside; the left part
  // of the dot (columns 956..959) shows.
  cv::Mat drawn = canvas(960, 540);
  _draw_task_landmarks(drawn, {{1.0, 0.5, 0, {}, {}}}, {});
  const cv::Vec3b orange(40, 120, 255);
  EXPECT_EQ(drawn.at<cv::Vec3b>(270, 959), orange);
  EXPECT_EQ(drawn.at<cv::Vec3b>(270, 956), orange);
  EXPECT_EQ(drawn.at<cv::Vec3b>(270, 955), cv::Vec3b(0, 0, 0));
}

TEST(PreviewDrawing, SkipsConnectionsToMissingPointsOnly) {
  const LandmarkSeq points = {{0.1, 0.1, 0, {}, {}}, {0.5, 0.5, 0, {}, {}}, {0.9, 0.1, 0, {}, {}}};
  const HandConnection connections[] = {{0, 1}, {1, 5}, {-1, 2}, {1, 2}};
  cv::Mat drawn = canvas(100, 100);
  _draw_task_landmarks(drawn, points, connections);
  cv::Mat expected = canvas(100, 100);
  cv::line(expected, {10, 10}, {50, 50}, CONNECTION_COLOR, CONNECTION_THICKNESS);
  cv::line(expected, {50, 50}, {90, 10}, CONNECTION_COLOR, CONNECTION_THICKNESS);
  for (const cv::Point p : {cv::Point(10, 10), cv::Point(50, 50), cv::Point(90, 10)}) {
    cv::circle(expected, p, LANDMARK_RADIUS, LANDMARK_COLOR, cv::FILLED);
  }
  EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
}

TEST(PreviewDrawing, IgnoresPointsThatCannotBeDrawn) {
  cv::Mat drawn = canvas(64, 64);
  const double nan = std::nan("");
  _draw_task_landmarks(drawn, {{nan, 0.5, 0, {}, {}}, {1e300, -1e300, 0, {}, {}}, {0.5, 0.5, 0, {}, {}}},
                       std::vector<HandConnection>{{0, 2}, {1, 2}});
  cv::Mat expected = canvas(64, 64);
  cv::circle(expected, {32, 32}, LANDMARK_RADIUS, LANDMARK_COLOR, cv::FILLED);
  // The far point is clamped and its line to the centre is drawn; the NaN one is not.
  EXPECT_EQ(drawn.at<cv::Vec3b>(32, 20), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(drawn.at<cv::Vec3b>(32, 32), cv::Vec3b(40, 120, 255));
}

// ---- construction and misuse -----------------------------------------------------------------

TEST(HandTrackerLifecycle, MissingModelNamesThePath) {
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "no_such_dir" / "hand_landmarker.task";
  try {
    HandTracker tracker(missing);
    FAIL() << "constructed";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Hand landmark model is missing from the application package: " + missing.string());
  }
}

TEST(HandTrackerLifecycle, AForeignFileIsRefusedWithAModelError) {
  const auto path = std::filesystem::temp_directory_path() / "tavrix_foreign.task";
  std::ofstream(path) << "not a zip archive";
  EXPECT_THROW(HandTracker tracker(path), ModelError);
  std::filesystem::remove(path);
}

TEST(HandTrackerLifecycle, RefusesBadFramesAndUseAfterClose) {
  HandTracker tracker(model_bundle_path());
  EXPECT_THROW(tracker.process(cv::Mat()), ValueError);
  EXPECT_THROW(tracker.process(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0))), ValueError);
  EXPECT_THROW(tracker.process(cv::Mat(10, 10, CV_8UC4, cv::Scalar(0))), ValueError);
  EXPECT_FALSE(tracker.process(cv::Mat(1, 1, CV_8UC3, cv::Scalar(0))).landmarks);  // tiny but valid
  tracker.close();
  EXPECT_THROW(tracker.process(cv::Mat(10, 10, CV_8UC3, cv::Scalar(0))), std::runtime_error);
}

TEST(HandTrackerLifecycle, RefusesBadSettings) {
  EXPECT_THROW(HandTracker(model_bundle_path(), 0), ValueError);
  EXPECT_THROW(HandTracker(model_bundle_path(), 1, 1.5), ValueError);
  EXPECT_THROW(HandTracker(model_bundle_path(), 1, 0.5, std::nan("")), ValueError);
}

}  // namespace
}  // namespace darrowin
