#pragma once
// The process-wide log: named loggers sharing one level and one set of outputs.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace darrowin {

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
