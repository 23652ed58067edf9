// tavrix-dev bundle: the diagnostics bundle, as the diagnostics window exports it.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command_registry.h"
#include "darrowin/diagnostics.h"
#include "darrowin/paths.h"
#include "darrowin/reliability.h"

namespace tavrix_dev {
namespace {

using darrowin::ConfigMap;

constexpr const char* kUsage =
    "usage: tavrix-dev bundle OUT.zip [options]\n"
    "\n"
    "Writes the diagnostics bundle to OUT.zip (creating its folder) and prints its path.\n"
    "  --config FILE          configuration file (default: the user's)\n"
    "  --camera-status TEXT   default \"Camera stopped\"\n"
    "  --tracker-status TEXT  default \"not initialized\"\n"
    "  --control-status TEXT  default \"Disabled\"\n"
    "  --mapping-status TEXT  default \"default\"\n"
    "  --calibration-enabled  report calibration as enabled\n"
    "  --debug-logging        report debug logging as enabled\n"
    "  --metrics              include a fresh metrics record and the configuration's\n"
    "                         reliability settings\n"
    "A bundle that cannot be written: the error on standard error, exit 1.\n";

// Parsed command line for the bundle command. The defaults match the usage text. output stays
// empty until a positional argument arrives, and parse_options refuses to return without one.
struct BundleOptions {
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> config;
  std::string camera_status = "Camera stopped";
  std::string tracker_status = "not initialized";
  std::string control_status = "Disabled";
  std::string mapping_status = "default";
  bool calibration_enabled = false;
  bool debug_logging = false;
  bool metrics = false;
};

BundleOptions parse_options(const std::vector<std::string>& args) {
  BundleOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Consumes the next argument by advancing the loop index, so the value is never re-read as an
    // option or as the output path. When the flag is the last argument it throws, e.g. "bundle
    // out.zip --config" gives "--config expects a value".
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError{arg + " expects a value"};
      return args[++i];
    };
    if (arg == "--config") options.config = value();
    else if (arg == "--camera-status") options.camera_status = value();
    else if (arg == "--tracker-status") options.tracker_status = value();
    else if (arg == "--control-status") options.control_status = value();
    else if (arg == "--mapping-status") options.mapping_status = value();
    else if (arg == "--calibration-enabled") options.calibration_enabled = true;
    else if (arg == "--debug-logging") options.debug_logging = true;
    else if (arg == "--metrics") options.metrics = true;
    else if (arg.rfind("--", 0) == 0) throw UsageError{"unknown option '" + arg + "'"};
    else if (options.output) throw UsageError{"expected one output file, got '" + options.output->string() + "' and '" + arg + "'"};
    else options.output = arg;
  }
  // Options alone, with no positional argument, end here before anything is read or written.
  if (!options.output) throw UsageError{"expected the output file OUT.zip"};
  return options;
}

int run_bundle(const std::vector<std::string>& args) {
  const BundleOptions options = parse_options(args);
  // Without --config the bundle describes the user's configuration path, whether or not that file
  // exists.
  const std::filesystem::path config_path = options.config ? *options.config : darrowin::get_user_config_path();
  // Both stay empty unless --metrics is given. Then the export receives nullptr and an empty
  // ConfigMap for the settings.
  std::optional<darrowin::ReliabilityMetrics> metrics;
  ConfigMap settings;
  if (options.metrics) {
    // Default-constructs a fresh record, so the bundle shows metrics from this process only, not
    // from a running application.
    metrics.emplace();
    // As stored in the file the bundle shows (the defaults when it cannot be loaded).
    settings = darrowin::reliability_settings(darrowin::_read_config(config_path));
  }
  // Any exception other than UsageError escaping from here reaches main, which prints its message
  // and returns EXIT_FAILED.
  const std::filesystem::path written = darrowin::export_diagnostics_bundle(
      *options.output, config_path, options.camera_status, options.tracker_status, options.control_status,
      options.calibration_enabled, options.mapping_status, options.debug_logging, metrics ? &*metrics : nullptr,
      settings);
  // Prints the path the export returns rather than the argument, so scripts can pick up the file
  // actually written.
  std::cout << written.string() << "\n";
  return EXIT_OK;
}

// Evaluated during static initialization, so the command is in the registry before main runs. The
// value itself is never read.
const bool registered = register_command({"bundle", "write the diagnostics bundle (zip)", kUsage, run_bundle});

}  // namespace
}  // namespace tavrix_dev
