// tavrix-dev redact: the redaction the log and the diagnostics bundle apply, for sharing a
// log or a configuration safely.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "command_registry.h"
#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"
#include "darrowin/redaction.h"

namespace tavrix_dev {
namespace {

constexpr const char* kUsage =
    "usage: tavrix-dev redact | redact --path PATH | redact --json\n"
    "\n"
    "  (no option)   every line of standard input through the log redaction\n"
    "  --path PATH   PATH with the home-directory prefix replaced (%HOME%, %USERPROFILE%)\n"
    "  --json        standard input as one JSON document, redacted by key and by text,\n"
    "                printed in the written form\n";

// Reads standard input to its end one line at a time. getline drops the '\n', and one is written
// back after every line, even when the input's last line had none.
int redact_lines() {
  for (std::string line; std::getline(std::cin, line);) std::cout << darrowin::sanitize_log_line(line) << '\n';
  return EXIT_OK;
}

int redact_json() {
  // The whole of standard input is read before parsing, because the document is redacted as one
  // unit.
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  darrowin::ConfigMap document;
  try {
    // "<stdin>" stands in for the file name in parse error messages.
    document = darrowin::parse_json_file_text(input, "<stdin>");
  } catch (const darrowin::JsonReadError& e) {
    throw UsageError{e.what()};
  }
  std::cout << darrowin::written_form(darrowin::redact_dict(document));
  return EXIT_OK;
}

// No arguments means line mode. The other forms must match exactly, so "--json extra" or "--path"
// without a value is a usage error.
int run_redact(const std::vector<std::string>& args) {
  if (args.empty()) return redact_lines();
  if (args.size() == 1 && args[0] == "--json") return redact_json();
  if (args.size() == 2 && args[0] == "--path") {
    std::cout << darrowin::redact_path(args[1]) << '\n';
    return EXIT_OK;
  }
  throw UsageError{"expected no option, '--path PATH' or '--json'"};
}

const bool registered = register_command({"redact", "redact log lines, a path or a JSON document", kUsage, run_redact});

}  // namespace
}  // namespace tavrix_dev
