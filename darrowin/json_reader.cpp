#include "darrowin/json_reader.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace darrowin {
namespace {

// Numbers arrive as their raw text so that the integer / non-integer kind, full precision
// and the NaN / Infinity spellings are decided here rather than by RapidJSON's own rules.
// Iterative parsing keeps deep input from exhausting the stack.
constexpr unsigned kParseFlags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseIterativeFlag;

// Builds the tree from RapidJSON's events. The stack holds the open containers; a
// pointer stays valid because a container's parent gains no element until it closes.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  ConfigMap root;
  std::string error;  // set when this handler stopped the parse

  bool Null() { return place(nullptr); }
  bool Bool(bool b) { return place(b); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return place_number(std::string_view(str, length));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    std::string_view s(str, length);
    if (!checked_text(s)) return false;
    return place(std::string(s));
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    std::string_view s(str, length);
    if (!checked_text(s)) return false;
    _key.assign(s);
    return true;
  }
  bool StartObject() { return open(ConfigMap::object()); }
  bool StartArray() { return open(ConfigMap::array()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  std::vector<ConfigMap*> _stack;
  std::string _key;

  ConfigMap* insert(ConfigMap value) {
    if (_stack.empty()) {
      root = std::move(value);
      return &root;
    }
    ConfigMap& top = *_stack.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    // An existing key keeps its place and takes the new value: the last duplicate wins.
    ConfigMap& slot = top[_key];
    slot = std::move(value);
    return &slot;
  }

  template <typename T>
  bool place(T&& value) {
    insert(ConfigMap(std::forward<T>(value)));
    return true;
  }

  bool open(ConfigMap container) {
    if (_stack.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH)) {
      error = "Nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    _stack.push_back(insert(std::move(container)));
    return true;
  }

  bool close() {
    _stack.pop_back();
    return true;
  }

  // A \u escape of a lone surrogate decodes to bytes that are not UTF-8; such a string
  // could not be written back unchanged, so it is refused.
  bool checked_text(std::string_view s) {
    if (find_invalid_utf8(s) == std::string_view::npos) return true;
    error = "Invalid \\u escape (lone surrogate) in string";
    return false;
  }

  bool place_number(std::string_view text) {
    if (text == "NaN") return place(std::numeric_limits<double>::quiet_NaN());
    if (text == "Infinity") return place(std::numeric_limits<double>::infinity());
    if (text == "-Infinity") return place(-std::numeric_limits<double>::infinity());
    if (text.find_first_of("NI") != std::string_view::npos) {
      error = "Invalid value";  // RapidJSON's other spellings (Inf, -NaN) are not JSON
      return false;
    }
    const char* first = text.data();
    const char* last = first + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (text.front() == '-') {
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return place(v);
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return place(static_cast<std::int64_t>(v));
          return place(v);
        }
      }
      // Beyond 64 bits: kept as a non-integer number (below).
    }
    return place(to_double(text));
  }

  static double to_double(std::string_view text) {
    double v = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc::result_out_of_range) return v;
    // Out of range: overflow gives an infinity, underflow a zero, as strtod would.
    const bool negative = text.front() == '-';
    const bool underflow = decimal_exponent(text) < 0;
    if (underflow) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }

  // The power of ten of the number's first significant digit (its exponent in
  // scientific notation), from JSON number text.
  static long long decimal_exponent(std::string_view text) {
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = text.substr(e + 1);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      long long v = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      exponent = r.ec == std::errc() ? v : (digits.front() == '-' ? -1000000 : 1000000);
    }
    const std::size_t point = mantissa.find('.');
    const std::size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
      if (mantissa[i] < '1' || mantissa[i] > '9') continue;
      // digit i: before the point it stands for 10^(int_end-1-i), after it 10^-(i-point).
      return exponent + (i < int_end ? static_cast<long long>(int_end - 1 - i)
                                      : -static_cast<long long>(i - point));
    }
    return exponent;
  }
};

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string without_final_period(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::size_t find_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }  // no UTF-16 surrogates
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }  // nothing above U+10FFFF
    else return i;
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::string_view::npos;
}

ConfigMap parse_json(std::string_view text) {
  if (const std::size_t bad = find_invalid_utf8(text); bad != std::string_view::npos)
    throw JsonReadError("Invalid UTF-8 at byte " + std::to_string(bad));
  // RapidJSON takes a NUL byte for the end of the input; a raw NUL is never valid JSON.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw JsonReadError("Invalid control character at " + position_text(text, nul));

  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TreeBuilder builder;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, builder);
  if (result) return std::move(builder.root);
  const std::string what = !builder.error.empty() ? builder.error
                                                  : without_final_period(rapidjson::GetParseError_En(result.Code()));
  throw JsonReadError(what + " at " + position_text(text, result.Offset()));
}

ConfigMap read_json_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw JsonReadError("Cannot read " + path.string() + ": it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw JsonReadError("Cannot read " + path.string() + ": " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw JsonReadError("Cannot read " + path.string() + ": read error");
  return parse_json_file_text(data, path);
}

ConfigMap parse_json_file_text(std::string_view bytes, const std::filesystem::path& origin) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  try {
    return parse_json(bytes);
  } catch (const JsonReadError& e) {
    throw JsonReadError("Cannot parse " + origin.string() + ": " + e.what());
  }
}

}  // namespace darrowin
