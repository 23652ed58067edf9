#pragma once
// The main window: a plain top-level widget whose close request goes to the application
// (which shuts down in order) instead of closing it directly.
#include <QCloseEvent>
#include <QWidget>
#include <functional>

namespace darrowin {

class MainWindow : public QWidget {
 public:
  using QWidget::QWidget;
  std::function<void()> on_close_request;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (!on_close_request) return QWidget::closeEvent(event);
    event->ignore();
    on_close_request();
  }
};

}  // namespace darrowin
