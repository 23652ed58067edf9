#pragma once
// Chooses, frame by frame, whether the models run on both cores or on the calling
// thread alone. Two threads make the models about 1.5 times faster on an idle 2-core
// machine, but every operator (XNNPACK's or a host kernel) ends in a barrier, so when
// the second core is busy (a compiler, a browser, the desktop) the caller waits for a
// descheduled worker at each of some 100 barriers and a frame takes several times
// longer than on one thread. The choice follows the measured palm-model time, which is the same work on
// every frame, and tries the other mode now and then to notice a change of load.
#include <cstdint>

namespace darrowin {

class ThreadChoice {
 public:
  // Every PROBE_INTERVAL frames, PROBE_LENGTH frames run in the mode not currently
  // preferred. Each mode has its own XNNPACK runtimes and packed weights, which are cold
  // after a pause, so the first frame after any change of mode is not counted.
  static constexpr int PROBE_INTERVAL = 30;
  static constexpr int PROBE_LENGTH = 2;
  // Parallel runs must beat the serial estimate by this factor to be preferred, so a
  // second core is only taken when it clearly pays.
  static constexpr double REQUIRED_GAIN = 0.9;
  static constexpr double SMOOTHING = 0.3;  // weight of a new time in the running estimate

  // `parallel_available` false: always serial. `adaptive` false: always parallel when available.
  explicit ThreadChoice(bool parallel_available, bool adaptive = true);

  // The mode for the next frame: true runs on the thread pool.
  bool next_parallel();
  // The palm-model time of the frame just run in the mode next_parallel() returned.
  void record(double palm_ms);

  double serial_estimate_ms() const { return _serial_ms; }
  double parallel_estimate_ms() const { return _parallel_ms; }

 private:
  bool preferred_parallel() const;

  bool _available;
  bool _adaptive;
  bool _last_parallel = false;
  bool _last_counts = true;  // the last frame ran in the same mode as the one before
  double _serial_ms = 0.0;    // 0: not measured yet
  double _parallel_ms = 0.0;
  std::int64_t _frame = 0;
};

}  // namespace darrowin
