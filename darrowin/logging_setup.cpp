#include "darrowin/logging_setup.h"

#include <mutex>
#include <typeinfo>

#include <cxxabi.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace darrowin {
namespace {

std::mutex g_mutex;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void describe_into(std::string& out, std::exception_ptr error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (depth > 0) out += '\n';
    out += demangle(typeid(e).name()) + ": " + e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describe_into(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    if (depth > 0) out += '\n';
    out += "unknown exception";
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  std::lock_guard lock(g_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, spdlog::default_logger()->sinks().begin(),
                                                 spdlog::default_logger()->sinks().end());
  logger->set_level(spdlog::default_logger()->level());
  spdlog::register_logger(logger);
  return logger;
}

bool debug_logging_active() { return spdlog::default_logger()->should_log(spdlog::level::debug); }

std::string describe_exception(std::exception_ptr error) {
  std::string out;
  if (error) describe_into(out, error, 0);
  return out;
}

void log_exception(spdlog::logger& logger, std::string_view message, std::exception_ptr error) {
  logger.error("{}\n{}", message, describe_exception(error));
}

}  // namespace darrowin
