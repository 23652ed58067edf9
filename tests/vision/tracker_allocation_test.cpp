// Steady-state process() allocates nothing large: the model buffers, warps, decoder
// lists and the preview are reused from frame to frame. The C allocator is wrapped
// for this one test binary (glibc's own entry points do the work), so allocations
// made by OpenCV and XNNPACK count too, not just operator new.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "darrowin/vision/hand_tracker.h"
#include "vision_test_support.h"

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

// Frame-sized buffers, tensors and model workspaces are hundreds of kilobytes and up.
// OpenCV's warpAffine takes 16 KB coordinate-map blocks per stripe internally; those
// small temporaries stay below this line.
constexpr std::size_t LARGE = 64 * 1024;
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_large_count{0};
std::atomic<std::size_t> g_largest{0};

void note(std::size_t size) {
  if (!g_watching.load(std::memory_order_relaxed) || size < LARGE) return;
  g_large_count.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  note(size);
  return __libc_malloc(size);
}
void free(void* p) { __libc_free(p); }
void* calloc(std::size_t n, std::size_t size) {
  note(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  note(size);
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note(size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace darrowin {
namespace {

using namespace darrowin::test_support;

// A photo scaled to the frame height on a 960x540 camera-sized frame.
cv::Mat camera_frame(const char* photo) {
  const cv::Mat image = cv::imread((hands_data_dir() / "images" / photo).string(), cv::IMREAD_COLOR);
  cv::Mat scaled;
  cv::resize(image, scaled, {}, 540.0 / image.rows, 540.0 / image.rows, cv::INTER_AREA);
  cv::Mat frame(540, 960, CV_8UC3, cv::Scalar::all(32));
  scaled.copyTo(frame(cv::Rect(100, 0, scaled.cols, scaled.rows)));
  return frame;
}

TEST(TrackerAllocation, SteadyStateProcessAllocatesNothingLarge) {
  HandTracker tracker(model_bundle_path());
  const cv::Mat frames[] = {camera_frame("open_palm_hagrid_palm.jpg"), camera_frame("victory_hagrid_peace.jpg"),
                            cv::Mat(540, 960, CV_8UC3, cv::Scalar::all(90))};
  for (int warm = 0; warm < 2; ++warm) {
    for (const auto& f : frames) tracker.process(f);
  }
  int hands = 0;
  g_watching = true;
  for (int round = 0; round < 5; ++round) {
    for (const auto& f : frames) {
      const auto result = tracker.process(f);  // released before the next frame, as the frame loop does
      hands += result.landmarks ? 1 : 0;
    }
  }
  g_watching = false;
  EXPECT_EQ(hands, 10);
  EXPECT_EQ(g_large_count.load(), 0u) << "largest allocation " << g_largest.load() << " bytes";
}

// The contrast that shows the check works: a caller holding every preview forces a
// fresh frame-sized buffer each time.
TEST(TrackerAllocation, AHeldPreviewIsNotReused) {
  HandTracker tracker(model_bundle_path());
  const cv::Mat frame(540, 960, CV_8UC3, cv::Scalar::all(90));
  tracker.process(frame);
  std::vector<HandTrackingResult> held;
  held.reserve(4);
  g_large_count = 0;
  g_watching = true;
  for (int i = 0; i < 4; ++i) held.push_back(tracker.process(frame));
  g_watching = false;
  // The first call reuses the warm-up's released buffer; the next three cannot.
  EXPECT_EQ(g_large_count.load(), 3u);
}

}  // namespace
}  // namespace darrowin
