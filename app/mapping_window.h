#pragma once
// The "Gesture mappings" window: one drop-down of actions per mappable gesture (the two safety
// gestures locked), a status line, "Save" and "Reset to defaults".
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <string>
#include <vector>

#include "darrowin/actions.h"
#include "darrowin/config_map.h"

namespace darrowin {

class MappingWindow : public QWidget {
 public:
  // A window owned by `parent`, its choices taken from `mappings` (defaults where missing).
  MappingWindow(QWidget* parent, const ConfigMap& mappings);

  // Each row's gesture with its chosen action, in row order.
  ConfigMap proposed() const;
  // Every row back to its default action.
  void choose_defaults();
  void set_status(const std::string& text) { _status->setText(QString::fromStdString(text)); }
  QString status() const { return _status->text(); }
  QComboBox* choice(std::string_view gesture) const;

  QPushButton* save_button = nullptr;
  QPushButton* reset_button = nullptr;

 private:
  std::vector<std::pair<std::string, QComboBox*>> _rows;
  QLabel* _status = nullptr;
};

}  // namespace darrowin
