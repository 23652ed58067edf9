/*
 * Builds the diagnostics window's text and widgets. diagnostics_text turns a summary map and the
 * live counters into fixed, labelled lines. The DiagnosticsWindow constructor shows that text in a
 * read-only editor above a row of six named buttons. The window connects none of its buttons
 * itself: its owner connects the public button pointers after construction.
 */
#include "app/diagnostics_window.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <sstream>

namespace darrowin {
namespace {

// Strings are shown without JSON quotes and booleans as True/False. Anything else goes through
// dump, so the number 3 shows as "3" and a null value shows as "null".
std::string text_of(const ConfigMap& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";  // as users read booleans
  return v.dump();
}

}  // namespace

std::string diagnostics_text(const ConfigMap& s, const ReliabilityMetrics& m) {
  const ConfigMap& env = s["environment"];
  std::ostringstream out;
  // The lines appear in this order in the window. The counters come straight from the metrics
  // struct, not from the summary, but both are read at the same moment the caller builds the text.
  out << "App version: " << text_of(s["app_version"]) << "\n"
      << "Build type: " << text_of(s["build_type"]) << "\n"
      << "OS: " << text_of(env["os"]) << "\n"
      << "C++ runtime: " << text_of(env["runtime_version"]) << "\n"
      << "Frozen: " << text_of(env["frozen"]) << "\n"
      << "Camera status: " << text_of(s["camera_status"]) << "\n"
      << "Hand tracker status: " << text_of(s["hand_tracker_status"]) << "\n"
      << "Gesture control status: " << text_of(s["gesture_control_status"]) << "\n"
      << "Config path: " << text_of(s["config_path"]) << "\n"
      << "Log path: " << text_of(s["log_path"]) << "\n"
      << "Calibration enabled: " << text_of(s["calibration_enabled"]) << "\n"
      << "Gesture mapping status: " << text_of(s["gesture_mapping_status"]) << "\n"
      << "Debug logging enabled: " << text_of(s["debug_logging_enabled"]) << "\n"
      << "Frames processed: " << m.frames_processed << "\n"
      << "Hand detected frames: " << m.hand_detected_frames << "\n"
      << "Low confidence frames: " << m.low_confidence_frames << "\n"
      << "Stable gesture transitions: " << m.stable_gesture_transitions << "\n"
      << "Rejected unstable gestures: " << m.rejected_unstable_gestures << "\n"
      << "Actions executed: " << m.actions_executed << "\n"
      << "Actions blocked by safety: " << m.actions_blocked_by_safety << "\n"
      << "Actions blocked by cooldown: " << m.actions_blocked_by_cooldown << "\n"
      << "Emergency stops: " << m.emergency_stop_count << "\n"
      << "Privacy: local processing only, no video recording, no automatic upload, no telemetry enabled";
  return out.str();
}

DiagnosticsWindow::DiagnosticsWindow(QWidget* parent, const std::string& title, const std::string& lines,
                                     bool debug_on)
    : QWidget(parent, Qt::Window) {
  // Closing the window frees it and its child buttons, so any button pointer kept by the owner is
  // invalid after close.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("diagnostics_window");
  setWindowTitle(QString::fromStdString(title));
  resize(760, 560);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  text = new QPlainTextEdit;
  text->setObjectName("diagnostics_text");
  text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text->setPlainText(QString::fromStdString(lines));
  text->setReadOnly(true);
  // The minimum height fits 24 lines of the editor's current font.
  text->setMinimumHeight(text->fontMetrics().lineSpacing() * 24);
  auto* text_box = new QVBoxLayout;
  text_box->setContentsMargins(12, 12, 12, 12);
  text_box->addWidget(text);
  // Stretch factor 1 gives all extra height to the text area, while the button row keeps its
  // natural height.
  layout->addLayout(text_box, 1);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(8);
  // Each button gets an object name as well as its label, and is appended left to right in the
  // order of the calls below.
  const auto add = [&](const char* name, const char* label) {
    auto* b = new QPushButton(label);
    b->setObjectName(name);
    row->addWidget(b);
    return b;
  };
  open_log_folder = add("open_log_folder", "Open log folder");
  copy_summary = add("copy_summary", "Copy diagnostics summary");
  export_bundle = add("export_bundle", "Export diagnostics bundle");
  clear_logs = add("clear_logs", "Clear logs");
  reset_settings = add("reset_settings", "Reset settings");
  // The label offers the opposite of the current state: with debug_on true, the button reads
  // "Disable debug logging".
  toggle_debug = add("toggle_debug", debug_on ? "Disable debug logging" : "Enable debug logging");
  // The trailing stretch keeps the buttons packed on the left when the window is wider than they
  // need.
  row->addStretch(1);
  layout->addLayout(row);
}

}  // namespace darrowin
