// tavrix-dev config: the configuration file as the application reads and writes it.
#include <iostream>
#include <string>
#include <vector>

#include "app/runtime_config.h"
#include "command_registry.h"
#include "darrowin/config.h"
#include "darrowin/errors.h"
#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"

namespace tavrix_dev {
namespace {

using darrowin::ConfigMap;

constexpr const char* kUsage =
    "usage: tavrix-dev config load FILE | config runtime FILE | config defaults\n"
    "\n"
    "  load FILE     load_config(FILE): prints the validated configuration exactly as save_config\n"
    "                would write it (a missing FILE gives the defaults, as in the application).\n"
    "                A rejected configuration: 'error: MESSAGE' and exit 1; a file that cannot be\n"
    "                read, decoded or parsed: exit 2.\n"
    "  runtime FILE  the application's start-up load, with all its effects on FILE (created,\n"
    "                rewritten, or moved aside and replaced); prints\n"
    "                {\"error\": null or MESSAGE, \"backup\": null or the backup's file name}.\n"
    "  defaults      the built-in defaults in the written form.\n";

// Loads the file, then runs the validation save_config applies. A parse or read error becomes a
// UsageError (exit 2), and a rejected value is printed as "error: ..." with exit 1.
int config_load(const std::string& path) {
  ConfigMap config;
  try {
    config = darrowin::load_config(path);
    darrowin::validate_config(config);  // what save_config writes: a validated copy
  } catch (const darrowin::JsonReadError& e) {
    throw UsageError{e.what()};
  } catch (const darrowin::ValueError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return EXIT_FAILED;
  }
  // Reached only when both loading and validation passed, so nothing is printed for a rejected
  // configuration.
  std::cout << darrowin::written_form(config);
  return EXIT_OK;
}

// Always exits 0. The outcome is reported in the JSON instead: error and backup are null when
// absent, and only the backup's file name, not its directory, is printed.
int config_runtime(const std::string& path) {
  const darrowin::RuntimeConfig result = darrowin::load_runtime_config(path);
  ConfigMap report = ConfigMap::object();
  report["error"] = result.error ? ConfigMap(*result.error) : ConfigMap();
  report["backup"] = result.backup ? ConfigMap(result.backup->filename().string()) : ConfigMap();
  std::cout << darrowin::dump_json(report) << "\n";
  return EXIT_OK;
}

// Dispatch requires the exact argument count, so "defaults extra" or "load" without a file falls
// through to the usage error.
int run_config(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "defaults") {
    std::cout << darrowin::written_form(darrowin::DEFAULT_CONFIG);
    return EXIT_OK;
  }
  if (args.size() == 2 && args[0] == "load") return config_load(args[1]);
  if (args.size() == 2 && args[0] == "runtime") return config_runtime(args[1]);
  throw UsageError{"expected 'load FILE', 'runtime FILE' or 'defaults'"};
}

const bool registered =
    register_command({"config", "load, normalize or print the configuration file", kUsage, run_config});

}  // namespace
}  // namespace tavrix_dev
