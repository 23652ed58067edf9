// tavrix-dev calibrate: derives the calibrated thresholds from recorded samples, as the
// calibration dialog does from captured ones.
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "command_registry.h"
#include "darrowin/calibration.h"
#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"

namespace tavrix_dev {
namespace {

using darrowin::ConfigMap;

constexpr const char* kUsage =
    "usage: tavrix-dev calibrate SAMPLES.json\n"
    "\n"
    "SAMPLES.json maps pose names to lists of samples, each a list of [x, y, z] points:\n"
    "  {\"open_palm\": [SAMPLE, ...], \"fist\": [...], \"pinch\": [...], \"index_up\": [...],\n"
    "   \"two_fingers\": [...]}\n"
    "Prints the calibration section; unusable samples: 'error: MESSAGE' and exit 1.\n";

// A finite number; booleans are not numbers.
bool is_coordinate(const ConfigMap& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Turns one sample into landmarks. A two-element point gets z = 0, and the two trailing {}
// value-initialize the remaining Landmark fields. For example, [[0.1, 0.2], [0.3, 0.4, 0.5]] gives
// (0.1, 0.2, 0) and (0.3, 0.4, 0.5).
darrowin::LandmarkSeq parse_sample(const ConfigMap& sample, const std::string& where) {
  if (!sample.is_array()) throw UsageError{where + " must be a list of [x, y, z] points"};
  darrowin::LandmarkSeq points;
  points.reserve(sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const ConfigMap& p = sample[i];
    // Short-circuit order matters: p[2] is only indexed once the size is known to be 3.
    const bool ok = p.is_array() && (p.size() == 2 || p.size() == 3) && is_coordinate(p[0]) && is_coordinate(p[1]) &&
                    (p.size() == 2 || is_coordinate(p[2]));
    // Errors carry the full location built by the callers, e.g. "s.json: fist[3][1] must be ...",
    // so the bad point can be found in the file.
    if (!ok) throw UsageError{where + "[" + std::to_string(i) + "] must be [x, y, z] with finite numbers"};
    points.push_back({p[0].get<double>(), p[1].get<double>(), p.size() == 3 ? p[2].get<double>() : 0.0, {}, {}});
  }
  return points;
}

// Reads only the pose names in CALIBRATION_GESTURES. Other keys are ignored, and absent poses are
// skipped, so the result may lack poses. Whether that is acceptable is decided by
// calculate_calibration, whose CalibrationError is handled in run_calibrate. A pose given as []
// produces an empty entry.
darrowin::CalibrationSamples parse_samples(const ConfigMap& document, const std::string& path) {
  if (!document.is_object()) throw UsageError{path + ": the samples must be a JSON object of pose names"};
  darrowin::CalibrationSamples samples;
  for (std::string_view pose : darrowin::CALIBRATION_GESTURES) {
    const auto it = document.find(std::string(pose));
    if (it == document.end()) continue;
    const std::string where = path + ": " + std::string(pose);
    if (!it->is_array()) throw UsageError{where + " must be a list of samples"};
    auto& list = samples[std::string(pose)];
    for (std::size_t i = 0; i < it->size(); ++i) list.push_back(parse_sample((*it)[i], where + "[" + std::to_string(i) + "]"));
  }
  return samples;
}

int run_calibrate(const std::vector<std::string>& args) {
  // Exactly one path is accepted. Anything else is a usage error with exit 2.
  if (args.size() != 1) throw UsageError{"expected one SAMPLES.json file"};
  ConfigMap document;
  try {
    document = darrowin::read_json_file(args[0]);
  } catch (const darrowin::JsonReadError& e) {
    throw UsageError{e.what()};
  }
  // Shape errors throw UsageError here, before anything is printed.
  const darrowin::CalibrationSamples samples = parse_samples(document, args[0]);
  try {
    // Output appears only after the calibration succeeds, so a failure never leaves a partial
    // section on standard output.
    std::cout << darrowin::written_form(darrowin::calculate_calibration(samples).to_json());
  } catch (const darrowin::CalibrationError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

const bool registered =
    register_command({"calibrate", "derive calibrated thresholds from recorded samples", kUsage, run_calibrate});

}  // namespace
}  // namespace tavrix_dev
