/*
 * Turns gestures and named actions into input through an InputInjector, gated by a shared
 * SafetyState. perform maps each recognized gesture to execute_action, which validates the name,
 * handles emergency stop, pause and resume first, refuses everything else unless the safety state
 * allows control, and dispatches to cursor movement, clicks, fixed scrolls or key actions. Clicks,
 * fixed scrolls and key actions each keep a per-action last-run time and are refused within their
 * cooldown. Outcomes go into a fixed-capacity ring buffer; in dry-run mode nothing is injected and
 * every recorded outcome is kept.
 */
#include "darrowin/controller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "darrowin/errors.h"
#include "darrowin/logging_setup.h"

namespace darrowin {

// key_count gives how many of the keys are used: 2 sends a chord, 1 presses the first key alone.
const std::array<KeyActionSpec, 13> KEY_ACTIONS = {{
    {"browser_back", {"alt", "left"}, 2},
    {"browser_forward", {"alt", "right"}, 2},
    {"copy", {"ctrl", "c"}, 2},
    {"paste", {"ctrl", "v"}, 2},
    {"undo", {"ctrl", "z"}, 2},
    {"redo", {"ctrl", "y"}, 2},
    {"volume_up", {"volumeup", {}}, 1},
    {"volume_down", {"volumedown", {}}, 1},
    {"volume_mute", {"volumemute", {}}, 1},
    {"media_play_pause", {"playpause", {}}, 1},
    {"media_next", {"nexttrack", {}}, 1},
    {"media_previous", {"prevtrack", {}}, 1},
    {"escape", {"esc", {}}, 1},
}};

namespace {

constexpr std::string_view kSafety = "safety";
constexpr std::string_view kCooldown = "cooldown";
constexpr std::string_view kInvalidContext = "invalid_context";
constexpr std::string_view kException = "exception";
constexpr std::string_view kUnsupported = "unsupported";

// The name must already be validated: an unknown name yields ALLOWED_ACTIONS.size(), which is out
// of range for _last_action_at.
std::size_t action_index(std::string_view action) {
  return static_cast<std::size_t>(std::find(ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end(), action) -
                                  ALLOWED_ACTIONS.begin());
}

const KeyActionSpec* key_action(std::string_view action) {
  for (const auto& binding : KEY_ACTIONS)
    if (binding.action == action) return &binding;
  return nullptr;
}

// Rounds half to even and clamps to [0, limit - 1]; a non-finite coordinate is rejected.
int to_screen(double value, int limit) {
  if (!std::isfinite(value)) throw ValueError("Landmark has no numeric coordinates");
  const double rounded = std::nearbyint(value);
  // Example: width 1920 with x 0.5 gives 960, while x 1.2 gives 2304, which is clamped to 1919; a
  // width of 0 clamps to 0.
  return static_cast<int>(std::clamp(rounded, 0.0, static_cast<double>(std::max(0, limit - 1))));
}

}  // namespace

GestureController::GestureController(ConfigMap config, CursorSmoother smoother, Options options)
    : _config(std::move(config)),
      _smoother(std::move(smoother)),
      _injector(options.input_injector ? std::move(options.input_injector) : default_input_injector()),
      _clock(options.clock ? std::move(options.clock) : monotonic_clock()),
      _safety(options.safety ? std::move(options.safety) : std::make_shared<SafetyState>()),
      _dry_run(options.dry_run),
      _log(get_logger("darrowin.controller")),
      _log_ring(ACTION_LOG_CAPACITY) {
  // Minus infinity lets the first run of each action pass its cooldown check.
  _last_action_at.fill(-std::numeric_limits<double>::infinity());
  // Fail-safe is switched on in the injector before any action can run.
  _injector->set_fail_safe(true);
}

bool GestureController::execute_action(std::string_view action_name, const ActionContext& context) {
  validate_action(action_name);
  // The view into ALLOWED_ACTIONS stays valid after the caller's string is gone, so the log can
  // keep it.
  const std::string_view action = ALLOWED_ACTIONS[action_index(action_name)];  // static storage

  // Handled before the stopped check, so an emergency stop succeeds even when control is already
  // stopped.
  if (action == "emergency_stop") {
    _safety->emergency_stop();
    _record_action(action, true, std::nullopt);
    return true;
  }
  if (_safety->status == SafetyStatus::EMERGENCY_STOPPED) {
    _record_action(action, false, kSafety);
    return false;
  }
  if (action == "pause_control") {
    _safety->pause();
    _smoother.reset();
    _record_action(action, true, std::nullopt);
    return true;
  }
  if (action == "resume_control") {
    // Resume succeeds only from PAUSED; from any other status it is recorded as a safety refusal.
    if (_safety->status == SafetyStatus::PAUSED) {
      _safety->resume();
      _record_action(action, true, std::nullopt);
      return true;
    }
    _record_action(action, false, kSafety);
    return false;
  }
  if (!_safety->can_control()) {
    _smoother.reset();
    _record_action(action, false, kSafety);
    return false;
  }

  // Exceptions from the injector, from to_screen, or from a missing or non-number config key are
  // caught, logged and recorded as "exception".
  try {
    if (action == "move_cursor") {
      const std::optional<Landmark> landmark = _landmark_from_context(context);
      if (!landmark) {
        _record_action(action, false, kInvalidContext);
        return false;
      }
      move_mouse(*landmark);
      _record_action(action, true, std::nullopt);
      return true;
    }
    if (action == "left_click" || action == "right_click" || action == "double_click") return _click_action(action);
    if (action == "scroll_up" || action == "scroll_down") return _fixed_scroll(action);
    if (const KeyActionSpec* binding = key_action(action)) return _key_action(*binding);
  } catch (...) {
    log_exception(*_log, "Controller action failed: " + std::string(action));
    _record_action(action, false, kException);
    return false;
  }
  // Names that pass validation but have no handler above end here.
  _record_action(action, false, kUnsupported);
  return false;
}

void GestureController::move_mouse(const Landmark& landmark) {
  const ScreenSize screen = _injector->screen_size();
  double x = landmark.x;
  // Mirrors the horizontal axis: x 0.2 becomes 0.8; get<bool> throws when the value is not a
  // boolean.
  if (_config.contains("invert_cursor_x") && _config["invert_cursor_x"].get<bool>()) x = 1.0 - x;
  const int target_x = to_screen(x * screen.width, screen.width);
  const int target_y = to_screen(landmark.y * screen.height, screen.height);
  // The smoother takes screen pixels and returns the position that is actually sent.
  const auto [sx, sy] = _smoother.update(target_x, target_y);
  if (!_dry_run) _injector->move_to(sx, sy);
}

bool GestureController::click() { return _click_action("left_click"); }

bool GestureController::_click_action(std::string_view action) {
  const double now = _clock();
  // All three click kinds share click_cooldown_seconds, but each keeps its own last-run time.
  if (_cooling_down(action, now, _number("click_cooldown_seconds"))) {
    _record_action(action, false, kCooldown);
    return false;
  }
  if (!_dry_run) {
    if (action == "right_click") {
      _injector->click(MouseButton::RIGHT);
    } else {
      _injector->click(MouseButton::LEFT);
      // A double click is two left clicks sent back to back.
      if (action == "double_click") _injector->click(MouseButton::LEFT);
    }
  }
  _mark_executed(action, now);
  _record_action(action, true, std::nullopt);
  return true;
}

bool GestureController::_fixed_scroll(std::string_view action) {
  const double now = _clock();
  if (_cooling_down(action, now, _number("scroll_cooldown_seconds"))) {
    _record_action(action, false, kCooldown);
    return false;
  }
  // Truncated toward zero: a sensitivity of 450.9 scrolls 450 steps.
  int amount = static_cast<int>(std::trunc(_number("scroll_sensitivity")));
  if (action == "scroll_down") amount = -amount;
  if (!_dry_run) _injector->scroll(amount);
  _mark_executed(action, now);
  _record_action(action, true, std::nullopt);
  return true;
}

bool GestureController::_key_action(const KeyActionSpec& binding) {
  const double now = _clock();
  // The cooldown comes from hotkey_cooldown_seconds, else hotkey_cooldown_ms / 1000, else 0.5.
  if (_cooling_down(binding.action, now, _hotkey_cooldown())) {
    _record_action(binding.action, false, kCooldown);
    return false;
  }
  if (!_dry_run) {
    if (binding.key_count == 2) {
      // Only the first two entries of keys form the chord.
      _injector->hotkey(std::span<const std::string_view>(binding.keys.data(), 2));
    } else {
      _injector->press(binding.keys[0]);
    }
  }
  _mark_executed(binding.action, now);
  _record_action(binding.action, true, std::nullopt);
  return true;
}

// Works outside execute_action, with no safety check, per-action cooldown or log entry; it keeps
// its own _last_scroll_at and _last_scroll_y.
bool GestureController::scroll(const Landmark& landmark) {
  const double now = _clock();
  // A reading within the cooldown is dropped without updating the stored y.
  if (now - _last_scroll_at < _number("scroll_cooldown_seconds")) return false;
  const double y = landmark.y;
  // The first reading only sets the reference point.
  if (!_last_scroll_y) {
    _last_scroll_y = y;
    _last_scroll_at = now;
    return false;
  }
  // A hand moving up (smaller y) scrolls up.
  const double amount = std::nearbyint((*_last_scroll_y - y) * _number("scroll_sensitivity"));
  _last_scroll_y = y;
  _last_scroll_at = now;
  // A zero step has still moved the reference and time, so slow drift never adds up to a scroll.
  if (amount == 0.0) return false;
  if (!_dry_run) _injector->scroll(static_cast<int>(amount));
  return true;
}

void GestureController::perform(Gesture gesture, const LandmarkSeq& landmarks) {
  ActionContext context;
  context.landmarks = &landmarks;
  switch (gesture) {
    case Gesture::INDEX_UP:
      // Any gesture other than PINCH ends the pinch and arms the next click.
      _pinch_active = false;
      execute_action("move_cursor", context);
      // Clears the scroll reference, so the next call to scroll starts from a fresh point.
      _last_scroll_y.reset();
      break;
    case Gesture::PINCH:
      // One click per pinch: the next one needs a frame with another gesture in between.
      if (!_pinch_active) execute_action("left_click", context);
      _pinch_active = true;
      _last_scroll_y.reset();
      break;
    case Gesture::TWO_FINGERS_UP:
      _pinch_active = false;
      // A fixed scroll up through execute_action, limited by scroll_cooldown_seconds;
      // _last_scroll_y is left as it is.
      execute_action("scroll_up", context);
      break;
    default:
      _pinch_active = false;
      _last_scroll_y.reset();
      break;
  }
}

bool GestureController::_cooling_down(std::string_view action, double now, double cooldown) const {
  // Example: last click at 10.0, now 10.5, cooldown 0.75: 0.5 < 0.75, so the click is refused.
  return now - _last_action_at[action_index(action)] < cooldown;
}

void GestureController::_mark_executed(std::string_view action, double now) {
  _last_action_at[action_index(action)] = now;
}

void GestureController::_record_action(std::string_view action, bool executed,
                                       std::optional<std::string_view> reason) {
  // Live mode keeps refusals only, so a pointer that follows the hand never grows the log.
  if (!_dry_run && !reason) return;
  // Example with capacity 3: after A, B and C the ring is full; D goes into slot (0+3)%3 = 0 and
  // the start moves to 1, so the log reads B, C, D.
  const std::size_t slot = (_log_start + _log_size) % _log_ring.size();
  // The timestamp is a fresh clock reading, not the now the action used.
  _log_ring[slot] = ActionLogEntry{_clock(), action, executed, reason};
  if (_log_size < _log_ring.size()) {
    ++_log_size;
  } else {
    _log_start = (_log_start + 1) % _log_ring.size();
  }
}

std::vector<ActionLogEntry> GestureController::action_log() const {
  std::vector<ActionLogEntry> out;
  out.reserve(_log_size);
  // Oldest first, walking from _log_start around the ring.
  for (std::size_t i = 0; i < _log_size; ++i) out.push_back(_log_ring[(_log_start + i) % _log_ring.size()]);
  return out;
}

const ActionLogEntry* GestureController::newest_log_entry() const {
  if (_log_size == 0) return nullptr;
  // The pointer refers into the ring, so a later record may overwrite the entry it points to.
  return &_log_ring[(_log_start + _log_size - 1) % _log_ring.size()];
}

std::optional<Landmark> GestureController::_landmark_from_context(const ActionContext& context) const {
  // An explicit landmark wins; otherwise the index fingertip is used when the sequence is long
  // enough.
  if (context.has_landmark) return context.landmark;
  if (context.landmarks && context.landmarks->size() > static_cast<std::size_t>(INDEX_TIP))
    return (*context.landmarks)[INDEX_TIP];
  return std::nullopt;
}

double GestureController::_number(const char* key) const {
  const auto it = _config.find(key);
  // Inside execute_action these exceptions are caught by its handler; scroll() lets them reach its
  // caller.
  if (it == _config.end()) throw std::out_of_range(std::string("Configuration key missing: ") + key);
  if (!it->is_number()) throw std::invalid_argument(std::string("Configuration key is not a number: ") + key);
  return it->get<double>();
}

double GestureController::_hotkey_cooldown() const {
  if (_config.contains("hotkey_cooldown_seconds")) return _number("hotkey_cooldown_seconds");
  if (_config.contains("hotkey_cooldown_ms")) return _number("hotkey_cooldown_ms") / 1000.0;
  // 0.5 matches the hotkey_cooldown_seconds default.
  return 0.5;
}

std::unique_ptr<GestureController> build_controller(const ConfigMap& config, std::shared_ptr<SafetyState> safety,
                                                    std::shared_ptr<InputInjector> injector, Clock clock) {
  // The fallbacks equal the DEFAULT_CONFIG values and apply when a key is missing or not a number.
  CursorSmoother smoother(real_or(config, "cursor_smoothing_alpha", 0.12), real_or(config, "max_cursor_jump_px", 120.0),
                          real_or(config, "cursor_dead_zone_px", 5.0));
  GestureController::Options options;
  options.input_injector = std::move(injector);
  options.clock = std::move(clock);
  options.safety = std::move(safety);
  // The controller stores its own copy of config.
  return std::make_unique<GestureController>(config, std::move(smoother), std::move(options));
}

}  // namespace darrowin
