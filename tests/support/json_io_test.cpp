// The JSON reader (kinds, NaN/Infinity, duplicates, malformed input) and the written form.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"
#include "test_env.h"

using darrowin::ConfigMap;
using darrowin::dump_json;
using darrowin::format_float;
using darrowin::JsonReadError;
using darrowin::parse_json;

namespace {

// The cases pin the switch between layouts. Decimal exponents from -4 to 15 print positionally,
// and integral values keep a ".0" suffix. Anything outside that range uses exponent form with at
// least two exponent digits. For example, 9.999999999999998e15 still prints all sixteen digits
// while 1e16 becomes "1e+16", and 0.0001 stays positional while 1.5e-5 becomes "1.5e-05".
// Non-finite values get the spellings NaN and Infinity instead of failing.
TEST(FormatFloat, ShortestRoundTripWithPositionalRangeFromMinus4To15) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {0.04, "0.04"},
      {0.75, "0.75"},
      {120.5, "120.5"},
      {-2.5, "-2.5"},
      {123456.0, "123456.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e15, "1000000000000000.0"},
      {9.999999999999998e15, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1e-7, "1e-07"},
      {1.5e-5, "1.5e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  // The expected text is streamed as the failure message, so a failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(DumpJson, StringsAreAsciiWithLowercaseEscapesAndSurrogatePairs) {
  const struct {
    const char* utf8;
    const char* written;
  } cases[] = {
      {"plain / text ~", R"("plain / text ~")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"caf\xc3\xa9 \xc3\x9f", R"("caf\u00e9 \u00df")"},
      {"\xe2\x80\xa8\xef\xbf\xbf", R"("\u2028\uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
  };
  // A ConfigMap built from a C string holds a JSON string value, so the written form is a quoted
  // string.
  for (const auto& c : cases) EXPECT_EQ(dump_json(ConfigMap(c.utf8)), c.written) << c.written;
  // The explicit length of 3 keeps the NUL inside the string; as a plain C string it would end the
  // text after "a".
  EXPECT_EQ(dump_json(ConfigMap(std::string("a\0b", 3))), R"("a\u0000b")");
}

// The compact form still puts a space after each comma and colon, keeps keys in insertion order,
// and writes empty containers as {} and [].
TEST(DumpJson, KindsAndCompactSeparators) {
  ConfigMap v = ConfigMap::object();
  v["int"] = 120;
  // A float of 120.0 keeps its ".0", so it stays distinguishable from the integer 120 when read
  // back.
  v["float"] = 120.0;
  // The largest unsigned and the smallest signed 64-bit values check that both integer kinds are
  // written exactly, digit for digit.
  v["big"] = std::uint64_t{18446744073709551615u};
  // Written as -9223372036854775807 - 1 because the positive literal 9223372036854775808 does not
  // fit a signed 64-bit integer before negation.
  v["neg"] = std::int64_t{-9223372036854775807 - 1};
  v["flags"] = ConfigMap::array({true, false, nullptr});
  v["empty"] = ConfigMap::object();
  v["none"] = ConfigMap::array();
  EXPECT_EQ(dump_json(v),
            R"({"int": 120, "float": 120.0, "big": 18446744073709551615, "neg": -9223372036854775808, )"
            R"("flags": [true, false, null], "empty": {}, "none": []})");
}

// With an indent of 2, each element sits on its own line and each level adds two spaces. Empty
// containers still collapse to {} on one line, and no newline follows the closing brace.
TEST(DumpJson, IndentedLayout) {
  ConfigMap v = ConfigMap::object();
  v["a"] = ConfigMap::array({1, ConfigMap::object(), ConfigMap::array({ConfigMap::object({{"k", "v"}})})});
  v["b"] = ConfigMap::object();
  EXPECT_EQ(dump_json(v, 2),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {},\n"
            "    [\n"
            "      {\n"
            "        \"k\": \"v\"\n"
            "      }\n"
            "    ]\n"
            "  ],\n"
            "  \"b\": {}\n"
            "}");
  // The line ending is a parameter of written_form and goes between every line, as the first 13
  // characters show.
  EXPECT_EQ(darrowin::written_form(v, "\r\n").substr(0, 13), "{\r\n  \"a\": [\r\n");
  // By default the written form ends with a single "\n" after the document.
  EXPECT_EQ(darrowin::written_form(ConfigMap::object()), "{}\n");
}

// A number with no fraction or exponent stays an integer: "-0" reads as integer 0, while "-0.0"
// keeps its sign as a float. Integers are tried as signed 64-bit and then unsigned 64-bit, and one
// past either bound falls back to a double. Underflow to 0.0 is accepted, and the words NaN,
// Infinity and -Infinity read as floats.
TEST(ParseJson, NumbersKeepTheirKinds) {
  const struct {
    const char* text;
    ConfigMap::value_t kind;
    const char* written;
  } cases[] = {
      {"5", ConfigMap::value_t::number_integer, "5"},
      {"-7", ConfigMap::value_t::number_integer, "-7"},
      {"-0", ConfigMap::value_t::number_integer, "0"},
      {"5.0", ConfigMap::value_t::number_float, "5.0"},
      {"1e3", ConfigMap::value_t::number_float, "1000.0"},
      {"1E-7", ConfigMap::value_t::number_float, "1e-07"},
      {"-0.0", ConfigMap::value_t::number_float, "-0.0"},
      {"0.04", ConfigMap::value_t::number_float, "0.04"},
      {"9223372036854775807", ConfigMap::value_t::number_integer, "9223372036854775807"},
      {"-9223372036854775808", ConfigMap::value_t::number_integer, "-9223372036854775808"},
      {"18446744073709551615", ConfigMap::value_t::number_unsigned, "18446744073709551615"},
      // Beyond 64 bits: a non-integer number.
      {"18446744073709551616", ConfigMap::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", ConfigMap::value_t::number_float, "-9.223372036854776e+18"},
      {"1e-400", ConfigMap::value_t::number_float, "0.0"},
      {"NaN", ConfigMap::value_t::number_float, "NaN"},
      {"Infinity", ConfigMap::value_t::number_float, "Infinity"},
      {"-Infinity", ConfigMap::value_t::number_float, "-Infinity"},
      {"true", ConfigMap::value_t::boolean, "true"},
  };
  for (const auto& c : cases) {
    const ConfigMap v = parse_json(c.text);
    EXPECT_EQ(v.type(), c.kind) << c.text;
    EXPECT_EQ(dump_json(v), c.written) << c.text;
  }
  // A boolean must not count as a number, even though some JSON libraries store it next to
  // numbers.
  EXPECT_FALSE(parse_json("true").is_number());
}

// A repeated key replaces the earlier value as a whole, but keeps the place of its first
// appearance. So "a" ends as [3] yet still comes before "b", and the nested duplicate "y" is
// replaced rather than merged.
TEST(ParseJson, LastDuplicateWinsInFirstPlace) {
  const ConfigMap v = parse_json(R"({"a": 1, "b": {"x": 1}, "a": [3], "b": 2, "c": {"y": 1, "y": {"z": null}}})");
  EXPECT_EQ(dump_json(v), R"({"a": [3], "b": 2, "c": {"y": {"z": null}}})");
}

// Text is rejected when it is empty or blank, has content after a complete value, or has leading
// zeros or trailing commas. Single quotes, raw control characters in strings and misspelled
// non-finite words are refused, as are invalid UTF-8 and unpaired surrogate escapes. Overflow to
// infinity is an error, unlike the underflow accepted above.
TEST(ParseJson, MalformedInputIsRejectedWithAPosition) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\" 1}",
      "{} []",
      "01",
      "Inf",
      "-NaN",
      "nan",
      "\"tab\there\"",
      "{'a': 1}",
      "\xef\xbb\xbf{}",                    // a byte-order mark is for files only
      std::string("{}\0{}", 5),            // a NUL byte is not the end of the text
      "\"\xc3\"",                          // truncated UTF-8
      "\"\xed\xa0\x80\"",                  // UTF-8 encoded surrogate
      "\"\xc0\xaf\"",                      // overlong
      "\"\\udc00\"",                       // lone low surrogate
      "\"\\ud800x\"",                      // lone high surrogate
      "1e400",                             // beyond the range of a double
  };
  for (const auto& text : cases) EXPECT_THROW(parse_json(text), JsonReadError) << text;
  try {
    // Lines and columns count from 1. The stray comma is on the second line after six characters
    // of indent, key and colon plus a space, so it sits at column 8.
    parse_json("{\n  \"a\": ,\n}");
    FAIL();
  } catch (const JsonReadError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2, column 8"), std::string::npos) << e.what();
  }
}

// Exactly MAX_JSON_DEPTH levels are accepted and one more is refused. A million unclosed brackets
// must also end in JsonReadError.
TEST(ParseJson, NestingIsLimited) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_json(nested(darrowin::MAX_JSON_DEPTH)));
  EXPECT_THROW(parse_json(nested(darrowin::MAX_JSON_DEPTH + 1)), JsonReadError);
  EXPECT_THROW(parse_json(std::string(1000000, '[')), JsonReadError);
}

// read_json_file skips a leading byte-order mark that parse_json on its own rejects. A file
// holding only the mark, non-UTF-8 bytes, a missing file and an empty name each fail with the full
// path in the message.
TEST(ReadJsonFile, SkipsAByteOrderMarkAndNamesTheFileInErrors) {
  tavrix_test::TempDir dir;
  tavrix_test::write_file(dir / "bom.json", "\xef\xbb\xbf{\"a\": 1}");
  EXPECT_EQ(dump_json(darrowin::read_json_file(dir / "bom.json")), R"({"a": 1})");

  tavrix_test::write_file(dir / "only_bom.json", "\xef\xbb\xbf");
  tavrix_test::write_file(dir / "latin1.json", "{\"a\": \"caf\xe9\"}");
  // dir / "" names the directory itself with a trailing separator, so reading it must fail like a
  // bad file.
  for (const char* name : {"only_bom.json", "latin1.json", "missing.json", ""}) {
    try {
      darrowin::read_json_file(dir / name);
      FAIL() << name;
    } catch (const JsonReadError& e) {
      EXPECT_NE(std::string(e.what()).find((dir / name).string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
