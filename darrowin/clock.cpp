/*
 * Reads steady_clock as double seconds and offers that reading as a Clock.
 */
#include "darrowin/clock.h"

#include <chrono>

namespace darrowin {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Clock monotonic_clock() { return &monotonic_seconds; }

}  // namespace darrowin
