#pragma once
// Redaction: removes e-mail addresses, key=value secrets, certificate and key file paths,
// long token-like runs and the home-directory prefix from text, and sensitive values from
// JSON trees, before anything leaves the process (log outputs, diagnostics).
//
// The patterns are compiled once (PCRE2, JIT where available) with Unicode word characters
// and white space, and work on any bytes: invalid UTF-8 is matched around, never rejected.
// Every function is pure and safe to call from several threads at once.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "darrowin/config_map.h"

namespace darrowin {

// The text patterns, applied in this order. EMAIL_RE's classes also admit letters and
// digits outside ASCII, so an address like jürgen@bücher.de is redacted whole; on ASCII
// text it is exactly \b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b (case-insensitive).
inline constexpr const char* EMAIL_RE = R"(\b[\p{L}\p{Nd}._%+-]+@[\p{L}\p{Nd}.-]+\.\p{L}{2,}\b)";
inline constexpr const char* KEY_VALUE_SECRET_RE =
    R"((?i)\b(password|passwd|pwd|token|api[_-]?key|secret|cert(?:ificate)?[_-]?password)\s*=\s*[^\s,;]+)";
inline constexpr const char* CERT_PATH_RE = R"((?i)[^\s,;\"']+\.(?:pfx|p12|pem|key|cer|crt)\b)";
inline constexpr const char* LONG_SECRET_RE = R"(\b[A-Za-z0-9_./+=-]{32,}\b)";

// Key fragments that make a JSON key sensitive (matched in the lowercased key, "-" read as "_").
inline constexpr std::array<std::string_view, 11> SENSITIVE_KEY_PARTS = {
    "password", "passwd", "pwd", "token", "secret", "api_key", "apikey", "private_key", "cert", "certificate",
    "signing"};

// `text` with the four patterns applied in order, each on the output of the one before.
std::string redact_text(std::string_view text);

// A log line (or a whole multi-line record) through redact_text.
std::string sanitize_log_line(std::string_view line);

// True when a fragment of SENSITIVE_KEY_PARTS occurs in the normalized key.
bool is_sensitive_key(std::string_view key);

// A redacted copy: values of sensitive keys (and of "email", "user_email") become
// "[REDACTED]", strings pass through redact_text, other scalars stay.
ConfigMap redact_dict(const ConfigMap& value);

// redact_dict of a configuration map.
ConfigMap sanitize_config(const ConfigMap& config);

// The path with a USERPROFILE or HOME prefix replaced by %USERPROFILE% / %HOME%, or, when
// neither prefixes it, the path through redact_text.
std::string redact_path(const std::filesystem::path& path);

}  // namespace darrowin
