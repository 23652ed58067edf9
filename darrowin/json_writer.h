#pragma once
// The written form of JSON values, as the configuration file, the diagnostics bundle
// and tavrix-dev print them: ASCII only (lowercase \u escapes, surrogate pairs),
// integers without and non-integer numbers always with a decimal point or exponent,
// NaN / Infinity / -Infinity as such.
#include <string>
#include <string_view>

#include "darrowin/config_map.h"

namespace darrowin {

// The shortest text that reads back to `value`, positional when its decimal exponent
// lies in [-4, 15] ("5.0", "0.04", "1000000000000000.0"), else exponent form ("1e-07", "1e+16").
std::string format_float(double value);

// `value` as text. indent < 0: one line with ", " and ": " separators.
// indent >= 0: one member per line, indented by `indent` spaces a level; "{}" and "[]"
// when empty. No final line break; line feeds only.
std::string dump_json(const ConfigMap& value, int indent = -1);

// The line break of text files on this platform: CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view PLATFORM_NEWLINE = "\r\n";
#else
inline constexpr std::string_view PLATFORM_NEWLINE = "\n";
#endif

// The written form of files and tool output: dump_json(value, 2) followed by one line
// break, with every line break spelled `newline`.
std::string written_form(const ConfigMap& value, std::string_view newline = "\n");

}  // namespace darrowin
