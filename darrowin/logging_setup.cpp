/*
 * Routes every named logger to one shared RootSink held by a lazily built LogState.
 * configure_logging builds a rotating file output and a standard-error output, each with a
 * RedactingFormatter, and attaches them to that sink, either replacing the earlier outputs or
 * adding beside them. get_logger registers loggers on the same root with the current level, so
 * loggers made before or after configuration write alike. RedactingFormatter expands the %(field)s
 * layout, redacts the whole record, then rewrites line feeds to the platform newline.
 */
#include "darrowin/logging_setup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "darrowin/json_writer.h"
#include "darrowin/paths.h"
#include "darrowin/redaction.h"
#include "darrowin/rotating_file_sink.h"

namespace darrowin {
namespace fs = std::filesystem;
namespace {

// The one output every logger writes to. It hands each record to the attached outputs,
// or to a standard-error fallback while none is attached. Formatter changes through the
// spdlog API are ignored: the outputs keep their redacting formatters.
class RootSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Until the first attach, records go here; it carries its own redacting formatter because no
  // configured output exists yet.
  RootSink() : _fallback(std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
    _fallback->set_formatter(std::make_unique<RedactingFormatter>());
  }

  // mutex_ is base_sink's lock, the same one held while sink_it_ runs, so the output list never
  // changes during a write.
  void attach(std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs, bool replace) {
    std::lock_guard lock(mutex_);
    if (replace) _outputs.clear();  // the last reference goes: the old file is closed
    for (auto& output : outputs) _outputs.push_back(std::move(output));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (_outputs.empty()) {
      _fallback->log(msg);
      return;
    }
    // A failing output must not keep the record from the others; the first failure is
    // then reported through the logger's error handler.
    std::exception_ptr failure;
    for (auto& output : _outputs) {
      try {
        output->log(msg);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  void flush_() override {
    for (auto& output : _outputs) output->flush();
  }
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<spdlog::sinks::sink> _fallback;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> _outputs;
};

struct LogState {
  std::mutex mutex;  // serializes configuration and logger creation
  // Members are initialized before the constructor body runs, so root already exists when the
  // default logger is built from it.
  std::shared_ptr<RootSink> root = std::make_shared<RootSink>();
  // Atomic so debug_logging_active can read it without taking the mutex.
  std::atomic<spdlog::level::level_enum> level{spdlog::level::info};

  LogState() {
    // Records written through spdlog's own default logger reach the same outputs.
    auto fallback_logger = std::make_shared<spdlog::logger>("root", root);
    fallback_logger->set_level(level.load());
    spdlog::set_default_logger(fallback_logger);
  }
};

LogState& state() {
  // A function-local static is built once, on first call, even under concurrent calls; that first
  // call also installs the default logger.
  static LogState s;
  return s;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, released with std::free; on failure the raw mangled
  // name is kept.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && out ? std::string(out.get()) : std::string(name);
  // std::throw_with_nested wraps the thrown type; the reader wants the type that was thrown.
  constexpr std::string_view kNested = "std::_Nested_exception<";
  // For example "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error".
  if (text.rfind(kNested, 0) == 0 && text.back() == '>') text = text.substr(kNested.size(), text.size() - kNested.size() - 1);
  return text;
}

// Rethrows to recover the dynamic type, then recurses into nested causes, one line each. For
// example, runtime_error("a") thrown with nested logic_error("b") gives "std::runtime_error:
// a\nstd::logic_error: b".
void describe_into(std::string& out, std::exception_ptr error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (depth > 0) out += '\n';
    out += demangle(typeid(e).name()) + ": " + e.what();
    try {
      // Throws the stored cause only when e carries one; otherwise nothing happens and the chain
      // ends.
      std::rethrow_if_nested(e);
    } catch (...) {
      describe_into(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    if (depth > 0) out += '\n';
    out += "unknown exception";
  }
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    // off and any other value fall here.
    default: return "NOTSET";
  }
}

// "YYYY-MM-DD HH:MM:SS,mmm" in local time, milliseconds truncated.
std::string asctime(spdlog::log_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  // The remainder after flooring is 0 to 999 ms, truncated: 12:00:05.1239 prints as
  // "12:00:05,123".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  const std::tm tm = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(seconds));
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  // Appends at n, where strftime's terminator sits.
  std::snprintf(text + n, sizeof text - n, ",%03d", static_cast<int>(millis));
  return text;
}

}  // namespace

RedactingFormatter::RedactingFormatter(std::string_view layout) : _layout(layout) {}

// Scans the layout once. "%%" becomes "%", and a known %(field)s becomes its value. An unknown
// field or a "%(" without ")s" copies the '%' and goes on character by character, so "%(foo)s"
// stays as written.
std::string RedactingFormatter::format_record(const spdlog::details::log_msg& msg) const {
  std::string text;
  const std::string_view layout(_layout);
  std::size_t i = 0;
  while (i < layout.size()) {
    if (layout.compare(i, 2, "%%") == 0) {
      text += '%';
      i += 2;
      continue;
    }
    if (layout.compare(i, 2, "%(") == 0) {
      // The first ")s" after "%(" closes the field.
      const std::size_t close = layout.find(")s", i + 2);
      if (close != std::string_view::npos) {
        const std::string_view field = layout.substr(i + 2, close - i - 2);
        bool known = true;
        if (field == "asctime") text += asctime(msg.time);
        else if (field == "levelname") text += level_name(msg.level);
        else if (field == "name") text.append(msg.logger_name.data(), msg.logger_name.size());
        else if (field == "message") text.append(msg.payload.data(), msg.payload.size());
        else known = false;
        if (known) {
          i = close + 2;
          continue;
        }
      }
    }
    text += layout[i++];
  }
  // Redaction runs on the expanded record, so the time, name and message all pass through the
  // patterns together.
  return sanitize_log_line(text);
}

void RedactingFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::string text = format_record(msg);
  // Line feeds are rewritten only after redaction, so the patterns always see plain LF.
  for (char c : text) {
    if (c == '\n') dest.append(PLATFORM_NEWLINE.data(), PLATFORM_NEWLINE.data() + PLATFORM_NEWLINE.size());
    else dest.push_back(c);
  }
  dest.append(PLATFORM_NEWLINE.data(), PLATFORM_NEWLINE.data() + PLATFORM_NEWLINE.size());
}

std::unique_ptr<spdlog::formatter> RedactingFormatter::clone() const {
  return std::make_unique<RedactingFormatter>(_layout);
}

fs::path get_log_dir() { return get_user_log_dir(); }

fs::path get_log_file_path() { return get_log_dir() / "app.log"; }

fs::path configure_logging(bool debug, bool force, std::int64_t max_bytes, int backup_count) {
  LogState& s = state();
  // Throws before any output is touched, leaving the earlier configuration in place.
  fs::create_directories(get_log_dir());
  const fs::path log_path = get_log_file_path();
  const auto level = debug ? spdlog::level::debug : spdlog::level::info;

  // Both outputs exist before anything is detached, so a failure leaves the old ones working.
  auto file = std::make_shared<RotatingFileSink>(log_path, static_cast<std::uint64_t>(std::max<std::int64_t>(max_bytes, 0)),
                                                 backup_count);
  file->set_formatter(std::make_unique<RedactingFormatter>());
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_formatter(std::make_unique<RedactingFormatter>());
  {
    std::lock_guard lock(s.mutex);
    s.root->attach({file, console}, force);
    s.level = level;
    // This also covers the default "root" logger.
    spdlog::set_level(level);  // every registered logger: loggers have no level of their own
  }
  // Logged after the lock is released, since get_logger locks the same non-recursive mutex.
  get_logger("darrowin.logging_setup")
      ->info("Logging initialized at {} with level {}", log_path.filename().string(), level_name(level));
  return log_path;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  LogState& s = state();
  // Lookup and registration share one lock, so two threads asking for a new name create it only
  // once.
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.root);
  logger->set_level(s.level.load());
  spdlog::register_logger(logger);
  return logger;
}

// trace orders below debug, so TRACE also counts as active.
bool debug_logging_active() { return state().level.load() <= spdlog::level::debug; }

std::string describe_exception(std::exception_ptr error) {
  std::string out;
  // A null error gives an empty string, and log_exception then writes the message alone.
  if (error) describe_into(out, error, 0);
  return out;
}

void log_exception(spdlog::logger& logger, std::string_view message, std::exception_ptr error) {
  const std::string details = describe_exception(error);
  // The message is passed as an argument, so braces in it are not read as placeholders.
  if (details.empty()) logger.error("{}", message);
  else logger.error("{}\n{}", message, details);
}

}  // namespace darrowin
