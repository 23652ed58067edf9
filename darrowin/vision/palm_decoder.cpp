#include "darrowin/vision/palm_decoder.h"

#include <algorithm>
#include <cmath>

namespace darrowin {

std::vector<PalmAnchor> make_palm_anchors() {
  // SSD options of the 192 model: strides 8,16,16,16 with fixed-size anchors. Layers of
  // equal stride merge, and each layer adds 2 anchors per cell (aspect 1 plus the
  // interpolated scale): 2 per cell at stride 8, 6 at stride 16.
  struct Grid {
    int cells;
    int anchors_per_cell;
  };
  constexpr Grid grids[] = {{PALM_INPUT_SIZE / 8, 2}, {PALM_INPUT_SIZE / 16, 6}};
  std::vector<PalmAnchor> anchors;
  anchors.reserve(PALM_ANCHOR_COUNT);
  for (const auto& g : grids) {
    for (int y = 0; y < g.cells; ++y) {
      for (int x = 0; x < g.cells; ++x) {
        for (int a = 0; a < g.anchors_per_cell; ++a) {
          anchors.push_back({(static_cast<float>(x) + 0.5f) / static_cast<float>(g.cells),
                             (static_cast<float>(y) + 0.5f) / static_cast<float>(g.cells)});
        }
      }
    }
  }
  return anchors;
}

float palm_score(float logit) {
  const float clipped = std::clamp(logit, -100.0f, 100.0f);
  return 1.0f / (1.0f + std::exp(-clipped));
}

float box_iou(const PalmDetection& a, const PalmDetection& b) {
  const float ix = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
  const float iy = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
  if (!(ix > 0.0f) || !(iy > 0.0f)) return 0.0f;
  const float inter = ix * iy;
  const float uni = (a.xmax - a.xmin) * (a.ymax - a.ymin) + (b.xmax - b.xmin) * (b.ymax - b.ymin) - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

PalmDecoder::PalmDecoder() : _anchors(make_palm_anchors()) {
  _candidates.reserve(PALM_ANCHOR_COUNT);
  _remaining.reserve(PALM_ANCHOR_COUNT);
  _kept.reserve(PALM_ANCHOR_COUNT);
}

void PalmDecoder::decode(std::span<const float> boxes, std::span<const float> scores, float min_score,
                         std::vector<PalmDetection>& out) {
  _candidates.clear();
  out.clear();
  if (boxes.size() < PALM_ANCHOR_COUNT * PALM_VALUES_PER_ANCHOR || scores.size() < PALM_ANCHOR_COUNT) return;
  constexpr float scale = 1.0f / PALM_INPUT_SIZE;
  for (std::size_t i = 0; i < PALM_ANCHOR_COUNT; ++i) {
    const float score = palm_score(scores[i]);
    if (!(score >= min_score)) continue;
    const float* r = &boxes[i * PALM_VALUES_PER_ANCHOR];
    const PalmAnchor& a = _anchors[i];
    // Regressors are x, y, w, h in tensor pixels, offsets from the anchor centre; the
    // size is linear (no exp) because the anchors have fixed unit size.
    const float cx = r[0] * scale + a.x;
    const float cy = r[1] * scale + a.y;
    const float w = r[2] * scale;
    const float h = r[3] * scale;
    if (!(w >= 0.0f) || !(h >= 0.0f)) continue;  // negative or NaN size
    PalmDetection d;
    d.score = score;
    d.xmin = cx - w / 2;
    d.ymin = cy - h / 2;
    d.xmax = cx + w / 2;
    d.ymax = cy + h / 2;
    for (std::size_t k = 0; k < PALM_KEYPOINT_COUNT; ++k) {
      d.keypoints[2 * k] = r[4 + 2 * k] * scale + a.x;
      d.keypoints[2 * k + 1] = r[5 + 2 * k] * scale + a.y;
    }
    _candidates.push_back(d);
  }
  _remaining.resize(_candidates.size());
  for (std::size_t i = 0; i < _remaining.size(); ++i) _remaining[i] = i;
  // Best first, ties in anchor order (std::stable_sort would take a temporary buffer).
  std::sort(_remaining.begin(), _remaining.end(), [&](std::size_t a, std::size_t b) {
    const float sa = _candidates[a].score, sb = _candidates[b].score;
    return sa > sb || (sa == sb && a < b);
  });
  weighted_nms(_candidates, _remaining, PALM_NMS_IOU_THRESHOLD, _kept, out);
}

void weighted_nms(std::span<const PalmDetection> detections, std::vector<std::size_t>& order, float iou_threshold,
                  std::vector<std::size_t>& scratch, std::vector<PalmDetection>& out) {
  while (!order.empty()) {
    const PalmDetection& best = detections[order.front()];
    PalmDetection merged = best;
    double total = 0.0, xmin = 0.0, ymin = 0.0, xmax = 0.0, ymax = 0.0;
    std::array<double, 2 * PALM_KEYPOINT_COUNT> keypoints{};
    scratch.clear();
    for (std::size_t index : order) {
      const PalmDetection& d = detections[index];
      if (box_iou(d, best) > iou_threshold) {
        total += d.score;
        xmin += d.score * d.xmin;
        ymin += d.score * d.ymin;
        xmax += d.score * d.xmax;
        ymax += d.score * d.ymax;
        for (std::size_t k = 0; k < keypoints.size(); ++k) keypoints[k] += d.score * d.keypoints[k];
      } else {
        scratch.push_back(index);
      }
    }
    if (total > 0.0) {
      merged.xmin = static_cast<float>(xmin / total);
      merged.ymin = static_cast<float>(ymin / total);
      merged.xmax = static_cast<float>(xmax / total);
      merged.ymax = static_cast<float>(ymax / total);
      for (std::size_t k = 0; k < keypoints.size(); ++k) merged.keypoints[k] = static_cast<float>(keypoints[k] / total);
    }
    out.push_back(merged);
    // A detection that does not overlap itself (an empty box) would never leave the
    // list; it was emitted above, so drop it explicitly.
    if (scratch.size() == order.size()) scratch.erase(scratch.begin());
    order.swap(scratch);
  }
}

}  // namespace darrowin
