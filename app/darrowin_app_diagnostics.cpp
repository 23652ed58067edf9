// DarrowinApp: the diagnostics window and its maintenance commands.
#include <QApplication>
#include <QClipboard>
#include <QUrl>
#include <filesystem>

#include "app/darrowin_app.h"
#include "app/diagnostics_window.h"
#include "app/error_handling.h"
#include "app/main_window.h"
#include "app/user_dialogs.h"
#include "darrowin/calibration.h"
#include "darrowin/config_defaults.h"
#include "darrowin/config_store.h"
#include "darrowin/diagnostics.h"
#include "darrowin/json_writer.h"
#include "darrowin/logging_setup.h"
#include "darrowin/version.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace darrowin {

namespace fs = std::filesystem;

namespace {

bool flag(const ConfigMap& config, const char* section, const char* key) {
  return config.contains(section) && config[section].is_object() && config[section].contains(key) &&
         config[section][key].is_boolean() && config[section][key].get<bool>();
}

}  // namespace

bool DarrowinApp::_debug_flag() const { return flag(_pipeline->config, "diagnostics", "debug_logging_enabled"); }

std::string DarrowinApp::_mapping_status() const {
  const ConfigMap& config = _pipeline->config;
  if (!config.contains("gesture_mappings") || !config["gesture_mappings"].is_object()) return "custom";
  const ConfigMap& mine = config["gesture_mappings"];
  const ConfigMap& defaults = DEFAULT_CONFIG["gesture_mappings"];
  if (mine.size() != defaults.size()) return "custom";
  for (auto it = defaults.begin(); it != defaults.end(); ++it)  // the same pairs, in any order
    if (!mine.contains(it.key()) || mine[it.key()] != it.value()) return "custom";
  return "default";
}

ConfigMap DarrowinApp::_reliability_settings() const { return reliability_settings(_pipeline->config); }

const char* DarrowinApp::_tracker_status() const { return _runtime.tracker ? "initialized" : "not initialized"; }

ConfigMap DarrowinApp::_diagnostics_summary() const {
  return build_diagnostics_summary(_config_path, _camera_text, _tracker_status(), to_text(_pipeline->safety->status),
                                   calibration_enabled(_pipeline->config), _mapping_status(), _debug_flag(),
                                   &_pipeline->metrics);
}

DiagnosticsWindow* DarrowinApp::open_diagnostics() {
  const ConfigMap summary = _diagnostics_summary();
  auto* window = new DiagnosticsWindow(_root.data(), std::string(APP_NAME) + " Diagnostics",
                                       diagnostics_text(summary, _pipeline->metrics), _debug_flag());
  connect(window->open_log_folder, &QPushButton::clicked, this, guarded([this] { open_log_folder(); }));
  connect(window->copy_summary, &QPushButton::clicked, this,
          guarded([this, summary] { copy_diagnostics_summary(summary); }));
  connect(window->export_bundle, &QPushButton::clicked, this, guarded([this] { export_diagnostics_bundle_ui(); }));
  connect(window->clear_logs, &QPushButton::clicked, this, guarded([this] { clear_logs(); }));
  connect(window->reset_settings, &QPushButton::clicked, this, guarded([this] { reset_settings(); }));
  connect(window->toggle_debug, &QPushButton::clicked, this, guarded([this] { toggle_debug_logging(); }));
  window->show();
  return window;
}

void DarrowinApp::open_log_folder() {
  const fs::path folder = get_log_dir();
  fs::create_directories(folder);
  _log->info("Opening diagnostics log folder");
#ifdef _WIN32
  // The shell opens the folder as a double-click would; no command line is built from the path.
  ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
  user_dialogs().open_url(QUrl::fromLocalFile(QString::fromStdString(fs::absolute(folder).string())));
#endif
}

void DarrowinApp::copy_diagnostics_summary(const ConfigMap& summary) {
  const bool given = summary.is_object() && !summary.empty();
  const std::string payload = dump_json(given ? summary : _diagnostics_summary(), 2);
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(payload));
  _log->info("Diagnostics summary copied to clipboard");
}

void DarrowinApp::export_diagnostics_bundle_ui() {
  const QString target = user_dialogs().save_file_name(_root.data(), "Export Darrowin diagnostics",
                                                       QString::fromStdString(diagnostics_filename()), "zip",
                                                       "Zip files (*.zip)");
  if (target.isEmpty()) return;
  try {
    const fs::path exported = export_diagnostics_bundle(
        target.toStdString(), _config_path, _camera_text, _tracker_status(), to_text(_pipeline->safety->status),
        calibration_enabled(_pipeline->config), _mapping_status(), _debug_flag(), &_pipeline->metrics,
        _reliability_settings());
    _log->info("Diagnostics bundle exported");
    user_dialogs().information_box(
        _root.data(), QString("%1 diagnostics").arg(APP_NAME),
        QString::fromStdString("Diagnostics bundle exported. You choose whether to share it.\n\n" + exported.string()));
  } catch (const std::exception& e) {
    log_exception(*_log, "Diagnostics export failed");
    _show_error("Diagnostics export failed", e.what());
  }
}

void DarrowinApp::clear_logs() {
  const fs::path folder = get_log_dir();
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("app.log", 0) != 0) continue;
      std::error_code removed;
      fs::remove(entry.path(), removed);
      if (removed) _log->warn("Could not delete log file {}", name);
    }
  }
  _log_path = configure_logging(_debug_flag(), true);
  _log->info("Logs cleared");
}

void DarrowinApp::reset_settings() {
  save_default_config(_config_path);
  _pipeline->config = load_config(_config_path);
  _pipeline->thresholds = _pipeline->_thresholds_from_config();
  _calibration_session.reset();
  _set_calibration_text("Settings reset to defaults");
  _refresh_status();
  _log->info("Settings reset to defaults from diagnostics panel");
}

void DarrowinApp::toggle_debug_logging() {
  const bool enabled = !_debug_flag();
  _pipeline->config["diagnostics"]["debug_logging_enabled"] = enabled;
  _save_and_reload_config();
  _log_path = configure_logging(enabled, true);
  const char* state = enabled ? "enabled" : "disabled";
  _log->info("Debug logging {}", state);
  user_dialogs().information_box(_root.data(), QString("%1 diagnostics").arg(APP_NAME),
                                 QString("Debug logging %1.").arg(state));
}

}  // namespace darrowin
