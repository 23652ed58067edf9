#pragma once
// Subcommands of tavrix-dev. Each lives in its own file and registers itself:
//   static const bool registered = register_command({"replay", "summary", usage, run_replay});
#include <functional>
#include <string>
#include <vector>

namespace tavrix_dev {

// Exit statuses shared by every subcommand.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the operation itself reported a failure
inline constexpr int EXIT_USAGE = 2;   // bad usage or unreadable / malformed input

struct Command {
  std::string name;
  std::string summary;  // one line for the tool's --help
  std::string usage;    // the subcommand's --help text
  // Runs the subcommand with the arguments after its name; returns the exit status.
  std::function<int(const std::vector<std::string>& args)> run;
};

// Adds `command` to the dispatcher; returns true so it can initialise a static.
bool register_command(Command command);

// Every registered command, sorted by name.
const std::vector<Command>& registered_commands();

// Thrown by subcommands for bad usage or malformed input: main prints the message
// on standard error and exits with EXIT_USAGE.
struct UsageError {
  std::string message;
};

}  // namespace tavrix_dev
