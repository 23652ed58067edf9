/*
 * Builds the gesture mapping editor and reads its choices back. The constructor makes one labelled
 * combo box for each entry in DEFAULT_GESTURE_MAPPINGS, fills each with ALLOWED_ACTIONS,
 * preselects the configured action and disables the boxes of protected gestures. _rows keeps the
 * gesture/box pairs in that order for proposed, choose_defaults and choice. The owner connects
 * Save and Reset after construction.
 */
#include "app/mapping_window.h"

#include <QGridLayout>
#include <algorithm>
#include <QPushButton>

namespace darrowin {

MappingWindow::MappingWindow(QWidget* parent, const ConfigMap& mappings) : QWidget(parent, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("mapping_window");
  setWindowTitle("Gesture mappings");
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(4);
  int row = 0;
  for (const auto& entry : DEFAULT_GESTURE_MAPPINGS) {
    const std::string gesture(entry.gesture);
    auto* label = new QLabel(QString::fromStdString(gesture));
    label->setContentsMargins(10, 4, 0, 0);
    grid->addWidget(label, row, 0, Qt::AlignLeft);

    auto* box = new QComboBox;
    box->setObjectName(QString::fromStdString("mapping_" + gesture));
    for (std::string_view action : ALLOWED_ACTIONS) box->addItem(QString::fromUtf8(action.data(), action.size()));
    // The configured action replaces the default only when the gesture is present and its value is
    // a string. Any other value type falls back to the default.
    std::string current(entry.action);
    if (mappings.is_object() && mappings.contains(gesture) && mappings[gesture].is_string())
      current = mappings[gesture].get<std::string>();
    // On a non-editable combo box, text matching no item leaves the selection unchanged, which is
    // the first allowed action here.
    box->setCurrentText(QString::fromStdString(current));
    // A protected gesture is matched by name. Its box is disabled but keeps its text, so proposed
    // still reports it.
    const bool locked = std::any_of(PROTECTED_GESTURE_MAPPINGS.begin(), PROTECTED_GESTURE_MAPPINGS.end(),
                                    [&](const MappingEntry& p) { return p.gesture == entry.gesture; });
    box->setEnabled(!locked);
    grid->addWidget(box, row, 1);
    _rows.emplace_back(gesture, box);
    ++row;
  }
  _status = new QLabel("Protected safety gestures cannot be changed.");
  _status->setObjectName("mapping_status");
  _status->setContentsMargins(10, 8, 10, 8);
  grid->addWidget(_status, row++, 0, 1, 2, Qt::AlignLeft);

  save_button = new QPushButton("Save");
  save_button->setObjectName("save_mappings");
  reset_button = new QPushButton("Reset to defaults");
  reset_button->setObjectName("reset_mappings");
  auto* buttons = new QGridLayout;
  buttons->setContentsMargins(10, 10, 10, 10);
  buttons->setHorizontalSpacing(20);
  buttons->addWidget(save_button, 0, 0);
  buttons->addWidget(reset_button, 0, 1);
  grid->addLayout(buttons, row, 0, 1, 2);
  grid->setColumnStretch(1, 1);
}

ConfigMap MappingWindow::proposed() const {
  ConfigMap out = ConfigMap::object();
  // Every row is included, disabled ones too, so the result always has one key per default
  // gesture.
  for (const auto& [gesture, box] : _rows) out[gesture] = box->currentText().toStdString();
  return out;
}

void MappingWindow::choose_defaults() {
  // Gestures with no row are skipped, because choice returns null for them.
  for (const auto& entry : DEFAULT_GESTURE_MAPPINGS)
    if (QComboBox* box = choice(entry.gesture))
      box->setCurrentText(QString::fromUtf8(entry.action.data(), entry.action.size()));
}

// A linear search over the rows. It returns null for a gesture that has no row.
QComboBox* MappingWindow::choice(std::string_view gesture) const {
  for (const auto& [g, box] : _rows)
    if (g == gesture) return box;
  return nullptr;
}

}  // namespace darrowin
