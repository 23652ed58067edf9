/*
 * Keeps the process-wide list of subcommands. Each command file adds itself during static
 * initialization, and the list is re-sorted by name after every addition.
 */
#include "command_registry.h"

#include <algorithm>

namespace tavrix_dev {
namespace {

// A function-local static is built on first call, so registrations running from other files'
// static initializers never see an unconstructed vector, whatever order those files initialize in.
std::vector<Command>& commands() {
  static std::vector<Command> all;
  return all;
}

}  // namespace

bool register_command(Command command) {
  auto& all = commands();
  all.push_back(std::move(command));
  std::sort(all.begin(), all.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return true;
}

const std::vector<Command>& registered_commands() { return commands(); }

}  // namespace tavrix_dev
