#pragma once
// Showing errors to the user: a modal box for a message, a details window when there is
// technical text, and the fatal-error window that precedes the end of the program.
#include <QString>
#include <exception>
#include <string>

class QWidget;

namespace darrowin {

// The details window: the message, the read-only technical details, a button that copies
// them to the clipboard and one that closes the window. Deletes itself when closed.
QWidget* make_details_window(QWidget* parent, const QString& title, const QString& message, const QString& details);

// Shows a modal error box (no details) or opens a non-modal details window (details given).
void show_user_error(const std::string& title, const std::string& message, const std::string& technical_details = "",
                     QWidget* parent = nullptr);

// Logs `error` as the fatal error, shows the fatal-error window and returns once the user
// has closed it.
void handle_fatal_exception(std::exception_ptr error, QWidget* parent = nullptr);

}  // namespace darrowin
