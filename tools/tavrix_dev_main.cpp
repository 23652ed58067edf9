// tavrix-dev: runs the library's own code without a window or a camera, for developers,
// support and black-box tests. It never synthesizes real input and never opens a camera.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "command_registry.h"

namespace {

// Lists commands in the registry's name order, with the summary each registered.
void print_help(std::ostream& out) {
  out << "usage: tavrix-dev COMMAND [ARGS...]\n\ncommands:\n";
  for (const auto& c : tavrix_dev::registered_commands()) out << "  " << c.name << "  " << c.summary << "\n";
  out << "\n'tavrix-dev COMMAND --help' describes one command.\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrix_dev;
  // Decoupling C++ streams from C stdio is the reason for the explicit std::cout flushes below.
  std::ios::sync_with_stdio(false);
  // No command at all is a usage error: help goes to standard error and the exit status is 2.
  if (argc < 2) {
    print_help(std::cerr);
    return EXIT_USAGE;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h") {
    print_help(std::cout);
    return EXIT_OK;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : registered_commands()) {
    if (c.name != name) continue;
    // --help is recognized only directly after the command name; later on it is passed to the
    // command.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      std::cout << c.usage;
      return EXIT_OK;
    }
    try {
      const int status = c.run(args);
      // Flushing before returning, and before writing an error, keeps standard output complete and
      // ahead of the error message.
      std::cout.flush();
      return status;
    } catch (const UsageError& e) {
      std::cout.flush();
      std::cerr << "tavrix-dev " << name << ": " << e.message << "\n";
      return EXIT_USAGE;
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "tavrix-dev " << name << ": " << e.what() << "\n";
      return EXIT_FAILED;
    }
  }
  // Reached only when no registered name matched.
  std::cerr << "tavrix-dev: unknown command '" << name << "'\n";
  print_help(std::cerr);
  return EXIT_USAGE;
}
