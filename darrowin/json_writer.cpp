/*
 * Serializes a ConfigMap back to JSON text. dump_json walks the tree recursively through
 * append_value, which formats scalars and writes strings with ASCII-only escaping via
 * next_code_point and append_escape. Containers are laid out on one line when indent is negative,
 * and otherwise one member per line. format_float gives the shortest round-trip digits and spells
 * NaN and the infinities as the reader accepts them. written_form adds a trailing newline and
 * swaps line feeds for the requested line ending.
 */
#include "darrowin/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace darrowin {
namespace {

void append_escape(std::string& out, std::uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point (U+FFFD for a malformed
// sequence) and advances i past the bytes it consumed.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  int extra = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) { ++i; return lead; }
  if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; }
  else { ++i; return 0xFFFD; }
  // A lead byte needing more bytes than remain yields U+FFFD and advances only one byte, so the
  // bytes after it are decoded on their own.
  if (i + static_cast<std::size_t>(extra) >= s.size()) { ++i; return 0xFFFD; }  // truncated
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms by the smallest code point each length may encode (two bytes must reach
  // 0x80), and also surrogates and values beyond U+10FFFF. Like other malformed input, these
  // advance i by one byte.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += extra + 1;
  return cp;
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // Printable ASCII is copied as is. Other control characters, DEL and every non-ASCII code
    // point are escaped, so the output is pure ASCII.
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_escape(out, 0xD800 + (v >> 10));
      append_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

// Starts a new line indented by indent spaces per depth level, e.g. indent 2 at depth 3 gives six
// spaces.
void append_newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

// depth counts the enclosing containers and sets the indentation after each line break inside this
// value.
void append_value(std::string& out, const ConfigMap& v, int indent, int depth) {
  switch (v.type()) {
    case ConfigMap::value_t::null: out += "null"; return;
    case ConfigMap::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case ConfigMap::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case ConfigMap::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case ConfigMap::value_t::number_float: out += format_float(v.get<double>()); return;
    case ConfigMap::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case ConfigMap::value_t::array:
    case ConfigMap::value_t::object: {
      const bool is_object = v.is_object();
      if (v.empty()) { out += is_object ? "{}" : "[]"; return; }
      out += is_object ? '{' : '[';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Compact output (indent below 0) separates members with ", " and breaks no lines.
        // Indented output ends each member but the last with "," and starts every member on a new
        // line. Keys are always followed by ": ".
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) append_newline(out, indent, depth + 1);
        if (is_object) {
          append_string(out, it.key());
          out += ": ";
        }
        append_value(out, *it, indent, depth + 1);
      }
      // The closing bracket goes on its own line at the container's depth: for {"a": 1} with
      // indent 2, the lines are {, then two spaces and "a": 1, then }.
      if (indent >= 0) append_newline(out, indent, depth);
      out += is_object ? '}' : ']';
      return;
    }
    // Binary and discarded values have no JSON form and are written as null.
    case ConfigMap::value_t::binary:
    case ConfigMap::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back to the same
  // double.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  // sci reads "[-]d[.ddd]e(+|-)XX": split it into sign, digits and decimal exponent.
  const std::size_t e_pos = sci.find('e');
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  // Exponents from -4 to 15 are written positionally; outside that range the scientific text is
  // returned as is, e.g. 1e+16.
  if (exponent < -4 || exponent >= 16) return sci;
  std::string sign, digits;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] == '-') sign = "-";
    else if (sci[i] != '.') digits += sci[i];
  }
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // 0.001 is 1e-03: exponent -3 gives point -2, so the result is "0.", then two zeros, then "1".
  if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  // Whole values keep a ".0" so they read back as non-integer numbers. 100.0 is 1e+02, with digits
  // "1" and point 3, giving "100.0", and -0.0 gives "-0.0".
  if (point >= n) return sign + digits + std::string(point - n, '0') + ".0";
  // 1234.5 is 1.2345e+03: digits "12345" and point 4 split into "1234" and "5".
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

std::string dump_json(const ConfigMap& value, int indent) {
  std::string out;
  append_value(out, value, indent, 0);
  return out;
}

std::string written_form(const ConfigMap& value, std::string_view newline) {
  // Strings escape their own line breaks, so every raw line feed here is layout.
  const std::string text = dump_json(value, 2) + "\n";
  if (newline == "\n") return text;
  std::string out;
  // Reserves about an eighth more room for line endings longer than one byte, such as \r\n.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += newline;
    else out += c;
  }
  return out;
}

}  // namespace darrowin
