// Redaction of text, JSON trees and paths.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"
#include "darrowin/redaction.h"
#include "test_env.h"

using darrowin::redact_text;
using tavrix_test::ScopedEnv;

namespace {

// Two runs of one letter on either side of the length threshold: 31 characters pass through
// untouched, while 32 become a secret placeholder.
const std::string k31(31, 'A');
const std::string k32(32, 'A');

// Each pair is an input and its exact redacted form. The pairs pin down what survives around a
// match as well as the match itself: a key-value match drops the spaces around '=' and stops at a
// comma, ';' or a space, as in "pwd=a;b" becoming "pwd=[REDACTED];b".
TEST(RedactText, PatternsAndPlaceholders) {
  const std::pair<std::string, std::string> cases[] = {
      {"mail john.doe+x@example.co.uk now", "mail [REDACTED_EMAIL] now"},
      {"Owner: Jane@Example.COM.", "Owner: [REDACTED_EMAIL]."},
      {"not@an-address", "not@an-address"},
      // Letters outside ASCII around an address do not leave it in the clear.
      {"J\xc3\xbcrgen.M\xc3\xbcller@Example.COM", "[REDACTED_EMAIL]"},
      {"j\xc3\xbcrgen@b\xc3\xbc" "cher.de ok", "[REDACTED_EMAIL] ok"},
      {"Password  =  hunter2, next", "Password=[REDACTED], next"},
      {"password = hunter2, API-KEY=abc123 apikey=zz token=t0k3n",
       "password=[REDACTED], API-KEY=[REDACTED] apikey=[REDACTED] token=[REDACTED]"},
      {"pwd=a;b secret=x y", "pwd=[REDACTED];b secret=[REDACTED] y"},
      {"Certificate-Password=abc certpassword=d", "Certificate-Password=[REDACTED] certpassword=[REDACTED]"},
      {"my_password=abc", "my_password=abc"},  // no word boundary before the key word
      {"C:\\Users\\j\xc3\xb6rg\\certs\\client.PFX", "[REDACTED_CERT_PATH]"},
      {"open 'C:\\My Certs\\a.pfx' now", "open 'C:\\My [REDACTED_CERT_PATH]' now"},
      {"/etc/ssl/server.pem, /tmp/k.KEY;", "[REDACTED_CERT_PATH], [REDACTED_CERT_PATH];"},
      {"d.crt.bak", "[REDACTED_CERT_PATH].bak"},
      {"login.keychain b.keystore", "login.keychain b.keystore"},
      {k31, k31},
      {k32, "[REDACTED_SECRET]"},
      {"key: " + k32 + "/+=", "key: [REDACTED_SECRET]/+="},  // \b ends the run before "/+="
      {"/home/someone/projects/tavrix/build/x", "/[REDACTED_SECRET]"},
      {"line one\nline two a@b.io", "line one\nline two [REDACTED_EMAIL]"},
      {"", ""},
  };
  // The input is streamed into the failure message, so a failing case names itself.
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_text(input), expected) << input;
  // Expected to give the same result redact_text gives for a token pair.
  EXPECT_EQ(darrowin::sanitize_log_line("x token=1"), "x token=[REDACTED]");
}

// Invalid byte sequences are placed between redactable items; every such byte must come back
// unchanged while the matches around it are still replaced, so the redactor neither throws nor
// drops input.
TEST(RedactText, InvalidUtf8IsRedactedAroundNotRejected) {
  const std::string bad = "\xff\xfe a@b.com \xc3 password=x \xed\xa0\x80 " + k32 + " \xf8";
  EXPECT_EQ(redact_text(bad), "\xff\xfe [REDACTED_EMAIL] \xc3 password=[REDACTED] \xed\xa0\x80 [REDACTED_SECRET] \xf8");
  // The explicit lengths 11 and 20 keep the embedded NUL inside the strings; the NUL does not end
  // the text, and the token after it is still redacted.
  EXPECT_EQ(redact_text(std::string("a\0b token=z", 11)), std::string("a\0b token=[REDACTED]", 20));
}

// Four threads must reproduce the single-threaded results, so any state the redactor shares
// between calls must stand up to concurrent use.
TEST(RedactText, SameResultsFromSeveralThreads) {
  std::vector<std::string> lines;
  // Each line holds an address, a token pair and a run of at least 32 characters, so all three
  // rules fire on every line.
  for (int i = 0; i < 64; ++i)
    lines.push_back("user" + std::to_string(i) + "@example.org token=" + std::to_string(i) + " " + k32 + std::to_string(i));
  std::vector<std::string> expected;
  for (const auto& l : lines) expected.push_back(redact_text(l));
  // One counter per thread, written only by that thread, so the counting needs no lock.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (std::size_t i = 0; i < lines.size(); ++i)
          if (redact_text(lines[i]) != expected[i]) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// Fragments are matched after case and separators are normalized, so API-Key matches like apikey;
// a bare "key" is not a fragment (hotkeys does not match), and a space is not treated as a
// separator (api key does not match).
TEST(IsSensitiveKey, FragmentsAnywhereInTheNormalizedKey) {
  for (const char* key : {"API-Key", "apikey", "private-key", "signing_identity", "certificate_path", "concert",
                          "DB_PASSWORD", "pwd", "Auth-Token"})
    EXPECT_TRUE(darrowin::is_sensitive_key(key)) << key;
  for (const char* key : {"email", "camera_index", "pinch_threshold", "hotkeys", "api key"})
    EXPECT_FALSE(darrowin::is_sensitive_key(key)) << key;
}

// The expected dump keeps the input's key order. A value is replaced whole, object or array
// included, by "[REDACTED]", or a string goes through text redaction; untouched numbers, booleans
// and null keep their form, so 1.5 stays 1.5.
TEST(RedactDict, RedactsByKeyAndByText) {
  const auto tree = darrowin::parse_json(R"({"Email": {"x": 1}, "user-email": "a@b.io", "USER_EMAIL": 3,
      "nested": [{"apiKey": [1, 2], "note": "token=abc", "n": 1.5, "ok": true, "none": null}],
      "camera_index": 0})");
  EXPECT_EQ(darrowin::dump_json(darrowin::redact_dict(tree)),
            R"({"Email": "[REDACTED]", "user-email": "[REDACTED_EMAIL]", "USER_EMAIL": "[REDACTED]", )"
            R"("nested": [{"apiKey": "[REDACTED]", "note": "token=[REDACTED]", "n": 1.5, "ok": true, "none": null}], )"
            R"("camera_index": 0})");
  // A bare string at the top level is accepted too and gets text redaction.
  EXPECT_EQ(darrowin::dump_json(darrowin::redact_dict(darrowin::ConfigMap("x@y.org"))), R"("[REDACTED_EMAIL]")");
}

// USERPROFILE is unset so that only HOME can supply the prefix.
TEST(RedactPath, HomePrefixBecomesAPlaceholder) {
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", "/home/Alice");
  // A matched prefix becomes %HOME%, with a trailing separator dropped; a certificate-like path
  // outside HOME gets the certificate placeholder, and any other path comes back as given.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/Alice/.darrowin/config.json", "%HOME%/.darrowin/config.json"},
      {"/HOME/alice/.darrowin//logs/./app.log", "%HOME%/.darrowin/logs/app.log"},  // case-blind prefix, normal form
      {"/home/Alice", "%HOME%"},
      {"/home/Alice/", "%HOME%"},
      {"/home/Alice2/notes", "%HOME%/2/notes"},  // a text prefix, not a folder prefix
      {"/srv/data/a.pem", "[REDACTED_CERT_PATH]"},
      {"/srv/x", "/srv/x"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(darrowin::redact_path(path), expected) << path;
}

// When both variables match, USERPROFILE is tried first and wins for paths beneath it. Once both
// are empty, neither is used as a prefix, so the path comes back unchanged.
TEST(RedactPath, UserprofileComesFirstAndEmptyValuesAreIgnored) {
  ScopedEnv profile("USERPROFILE", "/home/alice/win");
  ScopedEnv home("HOME", "/home/alice");
  EXPECT_EQ(darrowin::redact_path("/home/alice/win/x"), "%USERPROFILE%/x");
  EXPECT_EQ(darrowin::redact_path("/home/alice/y"), "%HOME%/y");
  // These guards override the outer ones and are undone in reverse order at the end of the scope.
  ScopedEnv empty_profile("USERPROFILE", "");
  ScopedEnv empty_home("HOME", "");
  EXPECT_EQ(darrowin::redact_path("/home/alice/y"), "/home/alice/y");
}

}  // namespace
