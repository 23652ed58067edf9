#pragma once
// How the application puts message boxes and details windows in front of the user. The
// real implementation uses Qt's boxes; tests install one that records and answers.
#include <QString>
#include <QUrl>

class QWidget;

namespace darrowin {

class UserDialogs {
 public:
  virtual ~UserDialogs() = default;
  // A modal error box; returns when the user dismisses it.
  virtual void error_box(QWidget* parent, const QString& title, const QString& message) = 0;
  // A modal information box; returns when the user dismisses it.
  virtual void information_box(QWidget* parent, const QString& title, const QString& message) = 0;
  // A non-modal details window (message, read-only details, "Copy technical details", "Close");
  // returns it at once, open.
  virtual QWidget* details_window(QWidget* parent, const QString& title, const QString& message,
                                  const QString& details) = 0;
  // A save-file dialog; the chosen path, or an empty string when the user cancels.
  virtual QString save_file_name(QWidget* parent, const QString& title, const QString& initial_name,
                                 const QString& default_suffix, const QString& filter) = 0;
  // Hands `url` to the desktop's default handler; false when none took it.
  virtual bool open_url(const QUrl& url) = 0;
};

// The dialogs in use: Qt's own unless a test installed others.
UserDialogs& user_dialogs();
// Installs `dialogs` (nullptr: back to Qt's own). The caller keeps ownership.
void set_user_dialogs(UserDialogs* dialogs);

}  // namespace darrowin
