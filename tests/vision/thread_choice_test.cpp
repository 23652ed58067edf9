// The per-frame choice between one and two inference threads, driven by palm-model
// times as an idle or a busy second core would give them.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "darrowin/vision/thread_choice.h"

namespace darrowin {
namespace {

// Runs `frames` frames; `palm_ms(frame, parallel)` is the time each mode takes.
std::vector<bool> simulate(ThreadChoice& choice, int frames, const std::function<double(int, bool)>& palm_ms,
                           int first = 0) {
  std::vector<bool> modes;
  for (int f = first; f < first + frames; ++f) {
    const bool parallel = choice.next_parallel();
    choice.record(palm_ms(f, parallel));
    modes.push_back(parallel);
  }
  return modes;
}

int count_parallel(const std::vector<bool>& modes, std::size_t from = 0) {
  int n = 0;
  for (std::size_t i = from; i < modes.size(); ++i) n += modes[i] ? 1 : 0;
  return n;
}

TEST(ThreadChoice, SteadyLoads) {
  struct Case {
    const char* name;
    double parallel_ms, serial_ms;
    int min_parallel, max_parallel;  // over 120 frames
  };
  const Case cases[] = {
      {"idle second core", 5.0, 7.5, 112, 114},  // parallel but for two serial probe frames in 30
      {"busy second core", 30.0, 9.0, 6, 8},      // serial but for the probes
      {"gain below 10 %", 7.0, 7.5, 6, 8},        // not worth a second core
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadChoice choice(true);
    const auto modes = simulate(choice, 120, [&](int, bool p) { return p ? c.parallel_ms : c.serial_ms; });
    EXPECT_GE(count_parallel(modes), c.min_parallel);
    EXPECT_LE(count_parallel(modes), c.max_parallel);
  }
}

TEST(ThreadChoice, FollowsAChangeOfLoad) {
  ThreadChoice choice(true);
  // Idle for 60 frames, then the second core gets busy, then idle again from frame 150.
  auto palm_ms = [](int f, bool parallel) {
    const bool busy = f >= 60 && f < 150;
    return parallel ? (busy ? 40.0 : 5.0) : (busy ? 10.0 : 7.5);
  };
  const auto modes = simulate(choice, 240, palm_ms);
  EXPECT_TRUE(modes[59]);
  // At most a couple of slow frames after the load arrives.
  EXPECT_LE(count_parallel({modes.begin() + 60, modes.begin() + 90}), 3);
  // Back to two threads within one probe interval after it leaves.
  EXPECT_TRUE(modes[150 + ThreadChoice::PROBE_INTERVAL + 2]);
  EXPECT_GE(count_parallel({modes.begin() + 190, modes.end()}), 45);
}

// The first probe frame runs on cold weights; only the second one counts.
TEST(ThreadChoice, IgnoresTheColdFirstProbeFrame) {
  ThreadChoice choice(true);
  int since_switch = 0;
  bool previous = true;
  auto palm_ms = [&](int, bool parallel) {
    since_switch = parallel == previous ? since_switch + 1 : 0;
    previous = parallel;
    const double warm = parallel ? 5.0 : 7.5;
    return since_switch == 0 ? warm * 3 : warm;  // the first frame after a change is slow
  };
  const auto modes = simulate(choice, 120, palm_ms);
  EXPECT_GE(count_parallel(modes, 30), 84);
}

TEST(ThreadChoice, FixedModes) {
  ThreadChoice single(false);
  EXPECT_EQ(count_parallel(simulate(single, 50, [](int, bool) { return 1.0; })), 0);
  ThreadChoice always(true, false);
  EXPECT_EQ(count_parallel(simulate(always, 50, [](int, bool p) { return p ? 50.0 : 1.0; })), 50);
}

}  // namespace
}  // namespace darrowin
