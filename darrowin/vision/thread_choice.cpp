#include "darrowin/vision/thread_choice.h"

namespace darrowin {

ThreadChoice::ThreadChoice(bool parallel_available, bool adaptive)
    : _available(parallel_available), _adaptive(adaptive) {}

bool ThreadChoice::preferred_parallel() const {
  if (_parallel_ms == 0.0) return true;  // measure parallel first, then serial
  if (_serial_ms == 0.0) return false;
  return _parallel_ms < _serial_ms * REQUIRED_GAIN;
}

bool ThreadChoice::next_parallel() {
  if (!_available) return _last_parallel = false;
  if (!_adaptive) return _last_parallel = true;
  const bool preferred = preferred_parallel();
  const std::int64_t phase = _frame % PROBE_INTERVAL;
  const bool probe = _frame >= PROBE_INTERVAL && phase < PROBE_LENGTH;
  const bool parallel = probe ? !preferred : preferred;
  _last_counts = _frame == 0 || parallel == _last_parallel;
  ++_frame;
  return _last_parallel = parallel;
}

void ThreadChoice::record(double palm_ms) {
  if (!(palm_ms > 0.0) || !_last_counts) return;
  double& estimate = _last_parallel ? _parallel_ms : _serial_ms;
  // A mode that only runs as a probe is seen rarely: take its time as it is.
  const bool probed = _last_parallel != preferred_parallel();
  estimate = (estimate == 0.0 || probed) ? palm_ms : estimate + SMOOTHING * (palm_ms - estimate);
}

}  // namespace darrowin
