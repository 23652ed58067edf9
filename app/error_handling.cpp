/*
 * Implements the user-facing error windows on top of a replaceable UserDialogs interface.
 * QtDialogs is the default implementation, built on Qt message boxes, a save-file dialog and the
 * desktop services. set_user_dialogs installs another implementation, which user_dialogs then
 * returns instead. show_user_error and handle_fatal_exception reach the screen only through
 * user_dialogs(), and the Qt implementation uses make_details_window for any message that has
 * technical text.
 */
#include "app/error_handling.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/user_dialogs.h"
#include "darrowin/logging_setup.h"

namespace darrowin {
namespace {

// The default dialogs. The two boxes are modal and block until dismissed, while details_window
// shows its window and returns at once.
class QtDialogs : public UserDialogs {
 public:
  void error_box(QWidget* parent, const QString& title, const QString& message) override {
    QMessageBox::critical(parent, title, message);
  }
  void information_box(QWidget* parent, const QString& title, const QString& message) override {
    QMessageBox::information(parent, title, message);
  }
  QWidget* details_window(QWidget* parent, const QString& title, const QString& message,
                          const QString& details) override {
    QWidget* w = make_details_window(parent, title, message, details);
    w->show();
    return w;
  }
  // Returns an empty string when the dialog is cancelled or no file is selected, which callers
  // treat as "do nothing". The default suffix is appended by Qt when the typed name has none.
  QString save_file_name(QWidget* parent, const QString& title, const QString& initial_name,
                         const QString& default_suffix, const QString& filter) override {
    QFileDialog dialog(parent, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(default_suffix);
    dialog.setNameFilter(filter);
    dialog.selectFile(initial_name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
  }
  bool open_url(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

// Null means the Qt implementation is used. The pointer is not owned, so an installed
// implementation must outlive its use. Passing nullptr to set_user_dialogs restores the default.
UserDialogs* g_dialogs = nullptr;

}  // namespace

UserDialogs& user_dialogs() {
  // Function-local static, so it is constructed on the first call and only then.
  static QtDialogs qt;
  return g_dialogs ? *g_dialogs : qt;
}

void set_user_dialogs(UserDialogs* dialogs) { g_dialogs = dialogs; }

QWidget* make_details_window(QWidget* parent, const QString& title, const QString& message, const QString& details) {
  // A top-level window of its own, owned by `parent` when given.
  auto* window = new QWidget(parent, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setObjectName("details_window");
  window->setWindowTitle(title);
  window->resize(680, 420);

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* label = new QLabel(message);
  label->setObjectName("message");
  label->setWordWrap(true);
  label->setMaximumWidth(640);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setContentsMargins(12, 10, 12, 10);
  layout->addWidget(label);

  auto* text = new QPlainTextEdit;
  text->setObjectName("details");
  text->setPlainText(details);
  text->setReadOnly(true);
  text->setMinimumHeight(text->fontMetrics().lineSpacing() * 14);
  auto* text_box = new QVBoxLayout;
  text_box->setContentsMargins(12, 8, 12, 8);
  text_box->addWidget(text);
  layout->addLayout(text_box, 1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(12, 10, 12, 10);
  auto* copy = new QPushButton("Copy technical details");
  copy->setObjectName("copy_details");
  auto* close = new QPushButton("Close");
  close->setObjectName("close");
  buttons->addWidget(copy);
  buttons->addStretch(1);
  buttons->addWidget(close);
  layout->addLayout(buttons);

  // details is captured by value, so the copy button copies the text given at construction even
  // though the editor is read-only.
  QObject::connect(copy, &QPushButton::clicked, window, [details] {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(details);
  });
  // Because WA_DeleteOnClose is set, closing also deletes the window. handle_fatal_exception
  // relies on this to end its wait.
  QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
  return window;
}

void show_user_error(const std::string& title, const std::string& message, const std::string& technical_details,
                     QWidget* parent) {
  // With no technical text, a modal box appears and this returns after it is dismissed. With
  // technical text, a non-modal details window opens and this returns immediately.
  if (technical_details.empty()) {
    user_dialogs().error_box(parent, QString::fromStdString(title), QString::fromStdString(message));
    return;
  }
  user_dialogs().details_window(parent, QString::fromStdString(title), QString::fromStdString(message),
                                QString::fromStdString(technical_details));
}

void handle_fatal_exception(std::exception_ptr error, QWidget* parent) {
  log_exception(*get_logger("darrowin.error_handling"), "Unexpected fatal error", error);
  const std::string message = "Darrowin hit an unexpected error and needs to close. A local log was written to " +
                              get_log_file_path().string() + ".";
  // The QPointer turns null once the window is destroyed. If the dialog implementation returns
  // null, or the window is already gone, the wait below is skipped.
  QPointer<QWidget> window = user_dialogs().details_window(parent, "Darrowin fatal error",
                                                           QString::fromStdString(message),
                                                           QString::fromStdString(describe_exception(error)));
  // Stay responsive (the copy button works) until the user closes the window.
  if (window) {
    // A local event loop keeps events flowing, so the copy button works, while this function
    // waits. It ends only when the window is destroyed, so a window that is never deleted keeps
    // this call from returning.
    QEventLoop loop;
    QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

}  // namespace darrowin
