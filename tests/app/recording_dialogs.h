/*
 * Stands in for the application's UserDialogs during tests: each call appends a ShownDialog to
 * `shown` and returns at once instead of waiting for a user. The constructor installs the object
 * as the global dialog handler and the destructor uninstalls it, so an instance must outlive every
 * code path that may show a dialog. Details windows are still built and shown for real. Save
 * dialogs return `save_answer`, and URLs are collected in `opened` and reported as not opened.
 */
#pragma once
// Dialogs that record what the application shows instead of waiting for a user.
#include <QWidget>
#include <string>
#include <vector>

#include "app/error_handling.h"
#include "app/user_dialogs.h"

namespace tavrix_test {

struct ShownDialog {
  std::string kind;  // "error", "information" or "details"
  std::string title;
  std::string message;
  std::string details;
};

class RecordingDialogs : public darrowin::UserDialogs {
 public:
  RecordingDialogs() { darrowin::set_user_dialogs(this); }
  // Clears the handler to null rather than restoring an earlier one, so two overlapping instances
  // leave no handler once either is destroyed.
  ~RecordingDialogs() override { darrowin::set_user_dialogs(nullptr); }

  void error_box(QWidget*, const QString& title, const QString& message) override {
    shown.push_back({"error", title.toStdString(), message.toStdString(), ""});
  }
  void information_box(QWidget*, const QString& title, const QString& message) override {
    shown.push_back({"information", title.toStdString(), message.toStdString(), ""});
  }
  QWidget* details_window(QWidget* parent, const QString& title, const QString& message,
                          const QString& details) override {
    shown.push_back({"details", title.toStdString(), message.toStdString(), details.toStdString()});
    QWidget* w = darrowin::make_details_window(parent, title, message, details);
    w->show();
    return w;
  }

  QString save_file_name(QWidget*, const QString& title, const QString& initial_name, const QString& suffix,
                         const QString& filter) override {
    // Save requests reuse the record's fields: `message` holds the initial name, and `details`
    // holds the suffix and filter joined by one space.
    shown.push_back({"save", title.toStdString(), initial_name.toStdString(),
                     suffix.toStdString() + " " + filter.toStdString()});
    return save_answer;
  }
  bool open_url(const QUrl& url) override {
    opened.push_back(url);
    // Returning false makes every caller see the URL as not opened.
    return false;
  }

  std::vector<ShownDialog> shown;
  QString save_answer;  // what the save dialog answers; empty: the user cancels
  std::vector<QUrl> opened;
};

}  // namespace tavrix_test
