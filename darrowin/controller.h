#pragma once
// Turns action names into synthesized desktop input, behind the shared safety gate, with a
// cooldown per action and an action log of refusals (every outcome in dry-run mode).
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "darrowin/actions.h"
#include "darrowin/clock.h"
#include "darrowin/config_map.h"
#include "darrowin/gestures.h"
#include "darrowin/input/input_injector.h"
#include "darrowin/safety.h"
#include "darrowin/smoothing.h"

namespace spdlog {
class logger;
}

namespace darrowin {

// Key chords and single keys of the key actions, in the injector's key vocabulary.
struct KeyActionSpec {
  std::string_view action;
  std::array<std::string_view, 2> keys;
  int key_count;  // 2 for a chord (HOTKEY_ACTIONS), 1 for a single key (PRESS_ACTIONS)
};
extern const std::array<KeyActionSpec, 13> KEY_ACTIONS;

// What an action may need from the frame: the hand, or one chosen landmark.
struct ActionContext {
  bool has_landmark = false;         // the context names one landmark (maybe none usable)
  std::optional<Landmark> landmark;  // that landmark
  const LandmarkSeq* landmarks = nullptr;  // the hand; entry 8 (index tip) drives the pointer
};

struct ActionLogEntry {
  double time = 0.0;
  std::string_view action;  // views a static action name
  bool executed = false;
  std::optional<std::string_view> blocked_reason;  // "safety", "cooldown", "invalid_context",
                                                   // "exception" or "unsupported"
};

class GestureController {
 public:
  struct Options {
    std::shared_ptr<InputInjector> input_injector;  // null: the platform's injector
    Clock clock;                                    // empty: the monotonic clock
    std::shared_ptr<SafetyState> safety;            // null: a new, disabled one
    bool dry_run = false;                           // log everything, synthesize nothing
  };

  // Keeps its own copy of `config` for its whole life. Throws when the platform's injector
  // cannot be obtained. Switches the injector's fail-safe on.
  GestureController(ConfigMap config, CursorSmoother smoother, Options options);
  GestureController(ConfigMap config, CursorSmoother smoother) : GestureController(std::move(config), std::move(smoother), Options{}) {}

  // Carries out `action_name` if safety and its cooldown allow; true when it ran.
  // ValueError for a name outside the catalogue; every other failure is caught and logged.
  bool execute_action(std::string_view action_name, const ActionContext& context = {});
  // Moves the pointer (through the smoother) to the landmark's screen position. No gate, no log.
  void move_mouse(const Landmark& landmark);
  // The left click with its cooldown, without the safety gate.
  bool click();
  // Scrolls by vertical hand movement since the last call; no gate, no log entry.
  bool scroll(const Landmark& landmark);
  // Direct gesture-to-action path: index_up moves, pinch clicks once per pinch, two fingers scroll.
  void perform(Gesture gesture, const LandmarkSeq& landmarks);

  // The retained log entries, oldest first.
  std::vector<ActionLogEntry> action_log() const;
  // The newest log entry, or nullptr when the log is empty.
  const ActionLogEntry* newest_log_entry() const;

  const ConfigMap& config() const { return _config; }
  CursorSmoother& smoother() { return _smoother; }
  SafetyState& safety() { return *_safety; }
  const std::shared_ptr<SafetyState>& safety_ptr() const { return _safety; }
  InputInjector& input_injector() { return *_injector; }
  bool dry_run() const { return _dry_run; }

  static constexpr std::size_t ACTION_LOG_CAPACITY = 256;

 private:
  bool _click_action(std::string_view action);
  bool _fixed_scroll(std::string_view action);
  bool _key_action(const KeyActionSpec& binding);
  bool _cooling_down(std::string_view action, double now, double cooldown) const;
  void _mark_executed(std::string_view action, double now);
  void _record_action(std::string_view action, bool executed, std::optional<std::string_view> reason);
  std::optional<Landmark> _landmark_from_context(const ActionContext& context) const;
  double _number(const char* key) const;
  double _hotkey_cooldown() const;

  ConfigMap _config;
  CursorSmoother _smoother;
  std::shared_ptr<InputInjector> _injector;
  Clock _clock;
  std::shared_ptr<SafetyState> _safety;
  bool _dry_run;
  std::shared_ptr<spdlog::logger> _log;

  std::array<double, 22> _last_action_at;  // by index in ALLOWED_ACTIONS; -inf: never ran
  bool _pinch_active = false;
  std::optional<double> _last_scroll_y;
  double _last_scroll_at = 0.0;

  // A ring buffer, so logging refusals frame after frame never allocates.
  std::vector<ActionLogEntry> _log_ring;
  std::size_t _log_start = 0;
  std::size_t _log_size = 0;
};

// A controller for the application: the configured smoother, the shared safety state.
std::unique_ptr<GestureController> build_controller(const ConfigMap& config, std::shared_ptr<SafetyState> safety,
                                                    std::shared_ptr<InputInjector> injector = nullptr,
                                                    Clock clock = {});

}  // namespace darrowin
