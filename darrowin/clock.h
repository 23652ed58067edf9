#pragma once
// Time sources. Every component that reads the monotonic clock takes a Clock so that
// tests and replays can run on scripted time.
#include <functional>

namespace darrowin {

// Seconds on some fixed time base; differences between readings are durations.
using Clock = std::function<double()>;

// Seconds of std::chrono::steady_clock.
double monotonic_seconds();

// The process-wide monotonic clock as a Clock.
Clock monotonic_clock();

}  // namespace darrowin
