#include "darrowin/safety.h"

#include <array>

namespace darrowin {

const std::string& to_text(SafetyStatus status) {
  static const std::array<std::string, 4> texts = {"Disabled", "Enabled", "Paused", "Emergency stopped"};
  return texts[static_cast<std::size_t>(status)];
}

void SafetyState::enable() {
  if (status != SafetyStatus::EMERGENCY_STOPPED) status = SafetyStatus::ENABLED;
}

void SafetyState::pause() {
  if (status == SafetyStatus::ENABLED || status == SafetyStatus::PAUSED) status = SafetyStatus::PAUSED;
}

void SafetyState::resume() {
  if (status == SafetyStatus::PAUSED) status = SafetyStatus::ENABLED;
}

void SafetyState::reset_to_disabled() {
  status = SafetyStatus::DISABLED;
  _palm_started_at.reset();
}

bool SafetyState::update_open_palm_hold(bool is_open_palm, std::optional<double> now) {
  const double t = now ? *now : _clock();
  if (!is_open_palm) {
    _palm_started_at.reset();
    return false;
  }
  // The first call of a run only starts the timer, whatever the hold time.
  if (!_palm_started_at) {
    _palm_started_at = t;
    return false;
  }
  // The start stays after a trigger: every further open-palm frame triggers again.
  if (t - *_palm_started_at >= emergency_hold_seconds) {
    emergency_stop();
    return true;
  }
  return false;
}

}  // namespace darrowin
