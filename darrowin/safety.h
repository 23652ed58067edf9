#pragma once
// The one switch that decides whether gestures may drive the desktop, and the open-palm
// hold timer that latches the emergency stop.
#include <optional>
#include <string>

#include "darrowin/clock.h"

namespace darrowin {

enum class SafetyStatus { DISABLED, ENABLED, PAUSED, EMERGENCY_STOPPED };

// "Disabled", "Enabled", "Paused" or "Emergency stopped".
const std::string& to_text(SafetyStatus status);

class SafetyState {
 public:
  explicit SafetyState(double emergency_hold_seconds = 2.0, Clock clock = monotonic_clock())
      : emergency_hold_seconds(emergency_hold_seconds), _clock(std::move(clock)) {}

  // True exactly while ENABLED.
  bool can_control() const { return status == SafetyStatus::ENABLED; }
  // To ENABLED unless emergency-stopped.
  void enable();
  // ENABLED or PAUSED become PAUSED.
  void pause();
  // PAUSED becomes ENABLED.
  void resume();
  // To EMERGENCY_STOPPED from any state.
  void emergency_stop() { status = SafetyStatus::EMERGENCY_STOPPED; }
  // To DISABLED from any state; the hold run is cleared.
  void reset_to_disabled();
  // Feeds one frame's open-palm flag; true when this call triggered the emergency stop
  // (the palm has been open for at least the hold time since the run's first call).
  bool update_open_palm_hold(bool is_open_palm, std::optional<double> now = std::nullopt);

  SafetyStatus status = SafetyStatus::DISABLED;
  double emergency_hold_seconds;

  // The start of the current open-palm run, if one is running.
  std::optional<double> palm_started_at() const { return _palm_started_at; }

 private:
  std::optional<double> _palm_started_at;
  Clock _clock;
};

}  // namespace darrowin
