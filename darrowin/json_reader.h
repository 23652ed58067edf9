#pragma once
// Reading JSON text into a configuration map. Besides standard JSON it accepts NaN,
// Infinity and -Infinity as non-integer numbers; the last of duplicate keys wins in the
// first one's place; integers and non-integer numbers keep their kinds. Integers beyond
// the 64-bit range are read as non-integer numbers.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "darrowin/config_map.h"

namespace darrowin {

// Text that cannot be read, decoded or parsed as JSON. The message says why and where.
class JsonReadError : public std::runtime_error {
 public:
  explicit JsonReadError(const std::string& message) : std::runtime_error(message) {}
};

// Containers nested deeper than this are refused, so no later recursive walk can run
// out of stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// Parses `text` (UTF-8, one JSON value with optional surrounding white space).
// Throws JsonReadError on invalid UTF-8 or a syntax error.
ConfigMap parse_json(std::string_view text);

// Reads the file at `path` whole, skips a leading UTF-8 byte-order mark and parses it.
// Throws JsonReadError naming the file when it cannot be read, decoded or parsed.
ConfigMap read_json_file(const std::filesystem::path& path);

// Parses the bytes of a file as read_json_file does; `origin` names it in messages.
ConfigMap parse_json_file_text(std::string_view bytes, const std::filesystem::path& origin);

// The offset of the first byte that is not part of well-formed UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF are malformed), or npos when all of it is.
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace darrowin
