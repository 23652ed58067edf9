#pragma once
// The process-wide log: named loggers sharing one level and one set of outputs, a rotating
// file (app.log in the log directory) and a copy on standard error. Every record is
// formatted as LOG_FORMAT and passed whole (error details included) through redaction
// before either output writes it. Message templates use fmt's "{}" placeholders.
//
// Loggers obtained at any time write to the outputs of the latest configuration: all of
// them share one root output that configure_logging re-points. Until the first
// configuration, records go to standard error only.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace darrowin {

// The record layout: time, level, logger name, message.
inline constexpr std::string_view LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s";
inline constexpr std::int64_t LOG_MAX_BYTES = 512000;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Formats a record with a layout of %(asctime)s ("2026-12-15 04:04:00,123", local time),
// %(levelname)s (DEBUG, INFO, WARNING, ERROR), %(name)s and %(message)s fields, then
// redacts the whole text. Line breaks, also inside the record, are the platform's.
class RedactingFormatter final : public spdlog::formatter {
 public:
  explicit RedactingFormatter(std::string_view layout = LOG_FORMAT);

  // The redacted record followed by one line break.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  // The redacted record without the final line break.
  std::string format_record(const spdlog::details::log_msg& msg) const;

 private:
  std::string _layout;
};

// The log directory: the user configuration directory joined with "logs".
std::filesystem::path get_log_dir();

// The log directory joined with "app.log".
std::filesystem::path get_log_file_path();

// Creates the log directory, opens app.log for appending and sets the process-wide level
// (DEBUG when `debug`, else INFO). With `force` the new file and console outputs replace all
// earlier ones; without it they are added beside them. Then writes "Logging initialized at
// app.log with level ...". Returns the path of app.log. When the directory or the file
// cannot be opened it throws and the earlier configuration stays in force.
std::filesystem::path configure_logging(bool debug = false, bool force = false,
                                        std::int64_t max_bytes = LOG_MAX_BYTES, int backup_count = LOG_BACKUP_COUNT);

// The logger of one module ("darrowin.controller", "app", ...), created on first use
// and attached to the current outputs.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// True when the log currently accepts DEBUG records.
bool debug_logging_active();

// Writes an ERROR record `message` followed by the details of `error`
// (its type, message and nested causes, one per line).
void log_exception(spdlog::logger& logger, std::string_view message,
                   std::exception_ptr error = std::current_exception());

// The details of `error` as log_exception writes them.
std::string describe_exception(std::exception_ptr error);

}  // namespace darrowin
