#include "darrowin/redaction.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace darrowin {
namespace {

enum class Replacement { fixed, keep_first_group };

struct Pattern {
  pcre2_code* code;
  Replacement kind;
  const char* text;  // the placeholder, or what follows group 1
};

pcre2_code* compile(const char* pattern, uint32_t extra_options) {
  // UTF + UCP: \b and \s know letters, digits and spaces of every script.
  // MATCH_INVALID_UTF: log lines may hold any bytes; matching works around bad sequences.
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra_options;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error(std::string("redaction pattern does not compile: ") +
                           reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter where JIT is missing
  return code;
}

// Compiled once for the life of the process; read-only afterwards, so shared by all threads.
const std::array<Pattern, 4>& patterns() {
  static const std::array<Pattern, 4> compiled = {{
      {compile(EMAIL_RE, PCRE2_CASELESS), Replacement::fixed, "[REDACTED_EMAIL]"},
      {compile(KEY_VALUE_SECRET_RE, 0), Replacement::keep_first_group, "=[REDACTED]"},
      {compile(CERT_PATH_RE, 0), Replacement::fixed, "[REDACTED_CERT_PATH]"},
      {compile(LONG_SECRET_RE, 0), Replacement::fixed, "[REDACTED_SECRET]"},
  }};
  return compiled;
}

// Match data is per thread: it is the only mutable state of a match.
pcre2_match_data* thread_match_data() {
  struct Deleter {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
  };
  thread_local std::unique_ptr<pcre2_match_data, Deleter> data(pcre2_match_data_create(4, nullptr));
  return data.get();
}

// Replaces every non-overlapping match, leftmost first.
std::string substitute(const Pattern& pattern, std::string_view subject) {
  static const char kEmpty[] = "";
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? kEmpty : subject.data());
  pcre2_match_data* md = thread_match_data();
  std::string out;
  std::size_t copied = 0;  // subject[0, copied) has been handled
  std::size_t start = 0;
  while (start <= subject.size()) {
    const int rc = pcre2_match(pattern.code, bytes, subject.size(), start, 0, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // A resource limit stopped the search: what was not searched cannot be shown as is.
      out.append(subject.substr(copied, start - copied));
      out += "[REDACTION_FAILED]";
      return out;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.append(subject.substr(copied, ov[0] - copied));
    if (pattern.kind == Replacement::keep_first_group) out.append(subject.substr(ov[2], ov[3] - ov[2]));
    out += pattern.text;
    copied = ov[1];
    if (ov[1] == ov[0]) break;  // none of the patterns matches empty; never loop on one
    start = ov[1];
  }
  out.append(subject.substr(copied));
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_utf8(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The value of an environment variable as UTF-8, empty when unset.
std::string environment(const char* name) {
#ifdef _WIN32
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  return value ? to_utf8(std::filesystem::path(value)) : std::string();
#else
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
#endif
}

bool is_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// placeholder joined with `rest` in the platform's normal form: repeated separators
// collapsed, "." segments and a trailing separator dropped.
std::string join_normalized(const std::string& placeholder, std::string_view rest) {
#ifdef _WIN32
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  std::string out = placeholder;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_separator(rest[i])) ++i;
    std::size_t end = i;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view segment = rest.substr(i, end - i);
    if (!segment.empty() && segment != ".") {
      out += kSep;
      out += segment;
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string current(text);
  for (const Pattern& pattern : patterns()) current = substitute(pattern, current);
  return current;
}

std::string sanitize_log_line(std::string_view line) { return redact_text(line); }

bool is_sensitive_key(std::string_view key) {
  std::string normalized = lowercase(key);
  for (char& c : normalized)
    if (c == '-') c = '_';
  for (std::string_view part : SENSITIVE_KEY_PARTS)
    if (normalized.find(part) != std::string::npos) return true;
  return false;
}

ConfigMap redact_dict(const ConfigMap& value) {
  if (value.is_object()) {
    ConfigMap out = ConfigMap::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string lowered = lowercase(it.key());
      const bool hidden = is_sensitive_key(it.key()) || lowered == "email" || lowered == "user_email";
      out[it.key()] = hidden ? ConfigMap("[REDACTED]") : redact_dict(*it);
    }
    return out;
  }
  if (value.is_array()) {
    ConfigMap out = ConfigMap::array();
    for (const auto& element : value) out.push_back(redact_dict(element));
    return out;
  }
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  return value;
}

ConfigMap sanitize_config(const ConfigMap& config) { return redact_dict(config); }

std::string redact_path(const std::filesystem::path& path) {
  std::filesystem::path preferred = path;
  preferred.make_preferred();
  const std::string value = to_utf8(preferred);
  const std::string lowered = lowercase(value);
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const std::string prefix = environment(name);
    if (prefix.empty() || lowered.compare(0, prefix.size(), lowercase(prefix)) != 0) continue;
    std::string_view rest(value);
    rest.remove_prefix(prefix.size());
    while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    return join_normalized(std::string("%") + name + "%", rest);
  }
  return redact_text(value);
}

}  // namespace darrowin
