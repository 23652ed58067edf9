// Palm post-processing where the photos cannot reach: the anchor layout the model's
// output rows follow, and weighted NMS on overlapping and degenerate boxes.
#include <gtest/gtest.h>

#include <vector>

#include "darrowin/vision/palm_decoder.h"

namespace darrowin {
namespace {

PalmDetection box(float score, float xmin, float ymin, float xmax, float ymax, float keypoint_x = 0.0f) {
  PalmDetection d;
  d.score = score;
  d.xmin = xmin, d.ymin = ymin, d.xmax = xmax, d.ymax = ymax;
  d.keypoints.fill(keypoint_x);
  return d;
}

std::vector<PalmDetection> nms(const std::vector<PalmDetection>& detections) {
  std::vector<std::size_t> order(detections.size()), scratch;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;  // callers pass them sorted
  std::vector<PalmDetection> out;
  weighted_nms(detections, order, PALM_NMS_IOU_THRESHOLD, scratch, out);
  return out;
}

TEST(PalmAnchors, FollowTheModelsOutputRows) {
  const auto anchors = make_palm_anchors();
  ASSERT_EQ(anchors.size(), PALM_ANCHOR_COUNT);
  struct Row {
    std::size_t index;
    float x, y;
  };
  // Stride 8: 24x24 cells, 2 anchors each; stride 16: 12x12 cells, 6 anchors each.
  for (const Row r : {Row{0, 0.5f / 24, 0.5f / 24}, Row{1, 0.5f / 24, 0.5f / 24}, Row{2, 1.5f / 24, 0.5f / 24},
                      Row{48, 0.5f / 24, 1.5f / 24}, Row{1151, 23.5f / 24, 23.5f / 24},
                      Row{1152, 0.5f / 12, 0.5f / 12}, Row{1157, 0.5f / 12, 0.5f / 12},
                      Row{1158, 1.5f / 12, 0.5f / 12}, Row{2015, 11.5f / 12, 11.5f / 12}}) {
    SCOPED_TRACE(r.index);
    EXPECT_FLOAT_EQ(anchors[r.index].x, r.x);
    EXPECT_FLOAT_EQ(anchors[r.index].y, r.y);
  }
}

TEST(WeightedNms, MergesOverlapsByScoreAndKeepsTheRest) {
  const auto out = nms({box(0.9f, 0.10f, 0.10f, 0.30f, 0.30f, 1.0f), box(0.6f, 0.12f, 0.10f, 0.32f, 0.30f, 2.0f),
                        box(0.5f, 0.60f, 0.60f, 0.80f, 0.80f, 5.0f)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);  // the best one's score
  EXPECT_NEAR(out[0].xmin, (0.9 * 0.10 + 0.6 * 0.12) / 1.5, 1e-6);
  EXPECT_NEAR(out[0].keypoints[3], (0.9 * 1.0 + 0.6 * 2.0) / 1.5, 1e-6);
  EXPECT_FLOAT_EQ(out[1].score, 0.5f);
  EXPECT_FLOAT_EQ(out[1].keypoints[0], 5.0f);
}

// A box of no area does not overlap even itself; left in the list it would be picked
// again forever. It comes out once, unmerged, and the others still follow.
TEST(WeightedNms, ADegenerateBoxDoesNotStallTheLoop) {
  const auto out = nms({box(0.9f, 0.2f, 0.2f, 0.2f, 0.2f), box(0.8f, 0.5f, 0.5f, 0.7f, 0.7f),
                        box(0.7f, 0.51f, 0.5f, 0.71f, 0.7f)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_FLOAT_EQ(out[1].score, 0.8f);
}

TEST(PalmDecoder, DecodesRegressorsAgainstTheAnchor) {
  std::vector<float> boxes(PALM_ANCHOR_COUNT * PALM_VALUES_PER_ANCHOR, 0.0f);
  std::vector<float> scores(PALM_ANCHOR_COUNT, -10.0f);
  const std::size_t row = 1158;  // anchor centre (1.5/12, 0.5/12)
  float* r = &boxes[row * PALM_VALUES_PER_ANCHOR];
  r[0] = 19.2f, r[1] = -9.6f, r[2] = 38.4f, r[3] = 19.2f;  // x, y, w, h in tensor pixels
  r[4] = 9.6f, r[5] = 0.0f;                                 // keypoint 0
  scores[row] = 2.0f;
  PalmDecoder decoder;
  std::vector<PalmDetection> out;
  decoder.decode(boxes, scores, 0.65f, out);
  ASSERT_EQ(out.size(), 1u);
  const double cx = 1.5 / 12 + 0.1, cy = 0.5 / 12 - 0.05;
  EXPECT_NEAR(out[0].xmin, cx - 0.1, 1e-6);
  EXPECT_NEAR(out[0].ymax, cy + 0.05, 1e-6);
  EXPECT_NEAR(out[0].keypoints[0], 1.5 / 12 + 0.05, 1e-6);
  EXPECT_NEAR(out[0].score, palm_score(2.0f), 1e-7);
  // Below the gate (sigmoid(0.5) = 0.62 < 0.65) nothing passes.
  scores[row] = 0.5f;
  decoder.decode(boxes, scores, 0.65f, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace darrowin
