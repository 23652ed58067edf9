// DarrowinApp: guided calibration and the gesture mapping window.
#include <QPushButton>

#include "app/darrowin_app.h"
#include "app/main_window.h"
#include "app/mapping_window.h"
#include "darrowin/calibration.h"
#include "darrowin/config_defaults.h"
#include "darrowin/config_store.h"
#include "darrowin/logging_setup.h"

namespace darrowin {

namespace {
// The five threshold settings restored from the defaults, together with the calibration section,
// when calibration is reset.
constexpr const char* kThresholdKeys[] = {"pinch_threshold", "finger_raise_margin", "thumb_raise_margin",
                                          "fist_curl_threshold", "palm_openness_threshold"};
}  // namespace

// After the reload, memory holds whatever load_config makes of the file. Thresholds derived from
// the map must be recomputed afterwards, as the callers do.
void DarrowinApp::_save_and_reload_config() {
  save_config(_config_path, _pipeline->config);
  _pipeline->config = load_config(_config_path);
}

void DarrowinApp::_set_calibration_text(const std::string& text) {
  _calibration_text = text;
  // Refreshes every label, not only the calibration text.
  _update_texts();
}

void DarrowinApp::start_calibration() {
  // Starting again replaces any session in progress, discarding its samples.
  _calibration_session = std::make_unique<CalibrationSession>();
  _set_calibration_text("Calibration: show open palm, then click Capture sample");
  _log->info("Calibration started");
}

void DarrowinApp::capture_calibration_sample() {
  if (!_calibration_session) {
    _set_calibration_text("Calibration: click Start calibration first");
    return;
  }
  const std::optional<LandmarkSeq>& landmarks = _pipeline->last_landmarks;
  if (!landmarks) {
    _set_calibration_text("Calibration failed: no hand detected. Keep your hand visible and try again.");
    return;
  }
  try {
    // The pose name is copied before capture, because capture moves the session on to the next
    // pose.
    const std::string pose(_calibration_session->current_gesture());
    const std::optional<std::string_view> next = _calibration_session->capture(*landmarks);
    // A next pose means more samples are needed; none means all poses are captured.
    if (next) {
      _set_calibration_text("Calibration: captured " + pose + ". Now show " + std::string(*next) + ".");
      return;
    }
    // The calculated thresholds go under "calibration", are saved and reloaded, and the live
    // thresholds are then derived from the reloaded map.
    _pipeline->config["calibration"] = _calibration_session->calculate().to_json();
    _save_and_reload_config();
    _pipeline->thresholds = _pipeline->_thresholds_from_config();
    // The session is dropped only on success; after a CalibrationError it stays in place.
    _calibration_session.reset();
    _set_calibration_text("Calibration succeeded. Gesture control remains disabled until enabled.");
    _log->info("Calibration succeeded and numeric thresholds were saved");
  } catch (const CalibrationError& e) {
    _set_calibration_text(std::string("Calibration failed: ") + e.what());
    _log->warn("Calibration failed: {}", e.what());
  } catch (...) {
    // Any other error, such as a failed save, gets a generic message; the details go to the log.
    log_exception(*_log, "Calibration save failed");
    _set_calibration_text("Calibration failed: could not save config");
  }
}

void DarrowinApp::reset_calibration_defaults() {
  // There is no try here, so an error goes to guarded's handler, which stops the runtime.
  _pipeline->config["calibration"] = DEFAULT_CONFIG["calibration"];
  for (const char* key : kThresholdKeys) _pipeline->config[key] = DEFAULT_CONFIG[key];
  _save_and_reload_config();
  _pipeline->thresholds = _pipeline->_thresholds_from_config();
  _calibration_session.reset();
  _set_calibration_text("Calibration reset to defaults");
  _log->info("Calibration reset to defaults");
}

MappingWindow* DarrowinApp::open_mapping_settings() {
  // The window starts from the current mappings and is owned by the main window.
  auto* window = new MappingWindow(_root.data(), _pipeline->config["gesture_mappings"]);
  // The slots check the guard, so a deleted window is never dereferenced.
  QPointer<MappingWindow> guard = window;
  connect(window->save_button, &QPushButton::clicked, this, guarded([this, guard] {
            if (guard) save_mappings(*guard);
          }));
  connect(window->reset_button, &QPushButton::clicked, this, guarded([this, guard] {
            if (guard) reset_mappings(*guard);
          }));
  window->show();
  return window;
}

void DarrowinApp::save_mappings(MappingWindow& window) {
  try {
    // Validation comes before any change, so a ValueError leaves the configuration untouched and
    // shows in the window's status line.
    _pipeline->config["gesture_mappings"] = mapping_to_json(validate_gesture_mapping(window.proposed()));
    _save_and_reload_config();
    window.set_status("Gesture mappings saved.");
    _log->info("Gesture mappings updated");
  } catch (const ValueError& e) {
    window.set_status(std::string("Validation error: ") + e.what());
  } catch (...) {
    log_exception(*_log, "Gesture mapping save failed");
    window.set_status("Could not save gesture mappings.");
  }
}

void DarrowinApp::reset_mappings(MappingWindow& window) {
  // The window shows the defaults before they are saved.
  window.choose_defaults();
  _pipeline->config["gesture_mappings"] = DEFAULT_CONFIG["gesture_mappings"];
  _save_and_reload_config();
  window.set_status("Gesture mappings reset to defaults.");
  _log->info("Gesture mappings reset to defaults");
}

}  // namespace darrowin
