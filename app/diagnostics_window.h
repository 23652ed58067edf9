#pragma once
// The diagnostics window: a read-only snapshot of the application's state and counters and
// six maintenance buttons.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <string>

#include "darrowin/config_map.h"
#include "darrowin/reliability.h"

namespace darrowin {

// The snapshot lines: the summary's values, then the live counters, then the privacy line.
std::string diagnostics_text(const ConfigMap& summary, const ReliabilityMetrics& metrics);

class DiagnosticsWindow : public QWidget {
 public:
  // A window owned by `parent` showing `text`; the debug button offers the opposite of `debug_on`.
  DiagnosticsWindow(QWidget* parent, const std::string& title, const std::string& text, bool debug_on);

  QPlainTextEdit* text = nullptr;
  QPushButton* open_log_folder = nullptr;
  QPushButton* copy_summary = nullptr;
  QPushButton* export_bundle = nullptr;
  QPushButton* clear_logs = nullptr;
  QPushButton* reset_settings = nullptr;
  QPushButton* toggle_debug = nullptr;
};

}  // namespace darrowin
