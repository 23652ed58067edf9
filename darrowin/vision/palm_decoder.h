#pragma once
// Palm-detector post-processing as MediaPipe's hand detector configures it: 2016 SSD
// anchors of the 192x192 model, box and keypoint decoding, the clipped sigmoid score
// gate and weighted non-maximum suppression. Pure arithmetic on the raw outputs.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace darrowin {

inline constexpr int PALM_INPUT_SIZE = 192;
inline constexpr std::size_t PALM_ANCHOR_COUNT = 2016;
inline constexpr std::size_t PALM_VALUES_PER_ANCHOR = 18;  // box x, y, w, h, then 7 (x, y) keypoints
inline constexpr std::size_t PALM_KEYPOINT_COUNT = 7;
inline constexpr float PALM_NMS_IOU_THRESHOLD = 0.3f;

// Keypoints used for the hand's rotation.
inline constexpr std::size_t PALM_WRIST_KEYPOINT = 0;
inline constexpr std::size_t PALM_MIDDLE_MCP_KEYPOINT = 2;

struct PalmDetection {
  float score = 0.0f;
  // Box corners and keypoints, normalized (to the 192 tensor while decoding, to the
  // image after remove_letterbox).
  float xmin = 0.0f, ymin = 0.0f, xmax = 0.0f, ymax = 0.0f;
  std::array<float, 2 * PALM_KEYPOINT_COUNT> keypoints{};  // x0, y0, x1, y1, ...
};

// One anchor: a grid-cell centre in the tensor's normalized frame (size is fixed at 1).
struct PalmAnchor {
  float x = 0.0f;
  float y = 0.0f;
};

// The 2016 anchors in model output order: the stride-8 grid (24x24, 2 per cell) then
// the stride-16 grid (12x12, 6 per cell), rows y, then x, then anchor.
std::vector<PalmAnchor> make_palm_anchors();

// 1 / (1 + exp(-clamp(logit, -100, 100))), the detector's score.
float palm_score(float logit);

// Intersection over union of two boxes; 0 when they do not overlap.
float box_iou(const PalmDetection& a, const PalmDetection& b);

class PalmDecoder {
 public:
  PalmDecoder();

  // Decodes the raw outputs (`boxes` 2016x18, `scores` 2016 logits), keeps candidates
  // scoring at least `min_score` and merges them with weighted NMS into `out`, best
  // first. Buffers are reused, so steady use allocates nothing.
  void decode(std::span<const float> boxes, std::span<const float> scores, float min_score,
              std::vector<PalmDetection>& out);

  // Candidates that passed the score gate in the last decode (before NMS).
  std::size_t last_candidate_count() const { return _candidates.size(); }

 private:
  std::vector<PalmAnchor> _anchors;
  std::vector<PalmDetection> _candidates;
  std::vector<std::size_t> _remaining;
  std::vector<std::size_t> _kept;
};

// Weighted NMS as MediaPipe's WEIGHTED algorithm: the best remaining detection keeps
// its score and takes the score-weighted mean box and keypoints of every remaining
// detection (itself included) whose IoU with it exceeds `iou_threshold`.
// `order` must list indices of `detections` sorted by descending score; it is consumed.
void weighted_nms(std::span<const PalmDetection> detections, std::vector<std::size_t>& order, float iou_threshold,
                  std::vector<std::size_t>& scratch, std::vector<PalmDetection>& out);

}  // namespace darrowin
