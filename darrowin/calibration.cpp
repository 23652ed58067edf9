/*
 * Turns landmark samples for each calibration pose into recognition thresholds.
 * measurement_summary reduces a sample to six numbers. calculate_calibration checks that all five
 * poses are present and rejects a pose whose key measurement spreads too widely. It then averages
 * the measurements, runs plausibility checks, and scales, clamps and rounds each threshold.
 * CalibrationSession fills its samples map one pose per capture; its index drives current_gesture
 * and is_complete.
 */
#include "darrowin/calibration.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace darrowin {
namespace calibration_detail {

constexpr double kMaxRelativeDeviation = 0.55;

// e.g. _clamp(0.135, 0.015, 0.12) gives 0.12.
double _clamp(double value, double minimum, double maximum) { return std::max(minimum, std::min(maximum, value)); }

// Rounds to 5 decimal places the way decimal text does (correctly rounded, locale-free).
double round5(double value) {
  if (!std::isfinite(value)) return value;
  char text[64];
  // The fixed five-digit text does the rounding, e.g. 0.123456 becomes "0.12346", which from_chars
  // parses back into out.
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 5);
  double out = value;
  std::from_chars(text, written.ptr, out);
  return out;
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  // Callers never pass an empty list, because _sample_summaries rejects a pose with no samples.
  return sum / static_cast<double>(values.size());
}

double population_stdev(const std::vector<double>& values, double center) {
  double squares = 0.0;
  for (double v : values) squares += (v - center) * (v - center);
  // Divides by the count, not count minus one.
  return std::sqrt(squares / static_cast<double>(values.size()));
}

void _validate_landmarks(const LandmarkSeq& landmarks) {
  if (landmarks.size() < HAND_LANDMARK_COUNT) throw CalibrationError("Calibration needs 21 hand landmarks");
}

std::vector<MeasurementSummary> _sample_summaries(const CalibrationSamples& samples, std::string_view pose) {
  const auto it = samples.find(pose);
  // A missing pose and an empty list of samples get the same error.
  if (it == samples.end() || it->second.empty())
    throw CalibrationError("Missing calibration sample for " + std::string(pose));
  std::vector<MeasurementSummary> out;
  out.reserve(it->second.size());
  for (const LandmarkSeq& sample : it->second) out.push_back(measurement_summary(sample));
  return out;
}

using Measurement = double MeasurementSummary::*;

std::vector<double> values_of(const std::vector<MeasurementSummary>& summaries, Measurement key) {
  std::vector<double> out;
  out.reserve(summaries.size());
  for (const auto& s : summaries) out.push_back(s.*key);
  return out;
}

void _reject_inconsistent(const std::vector<MeasurementSummary>& summaries, Measurement key, std::string_view pose) {
  // A single sample cannot disagree with itself.
  if (summaries.size() < 2) return;
  const std::vector<double> values = values_of(summaries, key);
  const double center = mean(values);
  // A non-positive mean makes the ratio meaningless; the plausibility checks in
  // calculate_calibration catch such values later.
  if (center <= 0) return;
  if (population_stdev(values, center) / center > kMaxRelativeDeviation)
    throw CalibrationError(std::string(pose) + " calibration samples are inconsistent");
}

}  // namespace calibration_detail

using namespace calibration_detail;

ConfigMap CalibrationResult::to_json() const {
  ConfigMap out = ConfigMap::object();
  out["enabled"] = enabled;
  out["pinch_threshold"] = pinch_threshold;
  out["finger_raise_margin"] = finger_raise_margin;
  out["thumb_raise_margin"] = thumb_raise_margin;
  out["fist_curl_threshold"] = fist_curl_threshold;
  out["palm_openness_threshold"] = palm_openness_threshold;
  return out;
}

MeasurementSummary measurement_summary(const LandmarkSeq& landmarks) {
  calibration_detail::_validate_landmarks(landmarks);
  const auto& p = landmarks;
  // Tip and PIP of the index, middle, ring and little fingers; a raised tip has a smaller y than
  // its PIP, so its raise is positive.
  constexpr std::array<std::array<int, 2>, 4> kTipPip = {{{8, 6}, {12, 10}, {16, 14}, {20, 18}}};
  double raise_sum = 0.0;
  // Starts at minus infinity so the first finger's raise always wins.
  double max_raise = -INFINITY;
  for (const auto& [tip, pip] : kTipPip) {
    const double raise = p[pip].y - p[tip].y;
    raise_sum += raise;
    max_raise = std::max(max_raise, raise);
  }
  double curl_sum = 0.0;
  // Curl is raise negated, so fist_curl always equals -finger_raise.
  for (const auto& [tip, pip] : kTipPip) curl_sum += p[tip].y - p[pip].y;
  double reach = 0.0;
  for (int tip : {4, 8, 12, 16, 20}) reach += distance(p[0], p[tip]);

  MeasurementSummary s;
  s.pinch_distance = distance(p[4], p[8]);
  s.finger_raise = raise_sum / 4.0;
  s.max_finger_raise = max_raise;
  // Positive when the thumb tip lies farther from the wrist horizontally than joint 3, i.e. the
  // thumb is extended.
  s.thumb_raise = std::abs(p[4].x - p[0].x) - std::abs(p[3].x - p[0].x);
  s.fist_curl = curl_sum / 4.0;
  s.palm_openness = reach / 5.0;
  return s;
}

CalibrationResult calculate_calibration(const CalibrationSamples& samples) {
  // This runs before any summaries, so the first absent pose in CALIBRATION_GESTURES order is the
  // one reported.
  for (std::string_view pose : CALIBRATION_GESTURES)
    if (samples.find(pose) == samples.end()) throw CalibrationError("Missing calibration sample for " + std::string(pose));

  const auto open = _sample_summaries(samples, "open_palm");
  const auto fist = _sample_summaries(samples, "fist");
  const auto pinch = _sample_summaries(samples, "pinch");
  const auto index = _sample_summaries(samples, "index_up");
  const auto two = _sample_summaries(samples, "two_fingers");

  _reject_inconsistent(open, &MeasurementSummary::palm_openness, "open_palm");
  _reject_inconsistent(fist, &MeasurementSummary::fist_curl, "fist");
  _reject_inconsistent(pinch, &MeasurementSummary::pinch_distance, "pinch");
  _reject_inconsistent(index, &MeasurementSummary::max_finger_raise, "index_up");
  _reject_inconsistent(two, &MeasurementSummary::max_finger_raise, "two_fingers");

  const auto avg = [](const std::vector<MeasurementSummary>& s, Measurement key) { return mean(values_of(s, key)); };
  const double P = avg(pinch, &MeasurementSummary::pinch_distance);
  const double R_open = avg(open, &MeasurementSummary::finger_raise);
  const double R_index = avg(index, &MeasurementSummary::max_finger_raise);
  const double R_two = avg(two, &MeasurementSummary::max_finger_raise);
  const double H = avg(open, &MeasurementSummary::thumb_raise);
  const double C = avg(fist, &MeasurementSummary::fist_curl);
  const double S_open = avg(open, &MeasurementSummary::palm_openness);
  const double S_fist = avg(fist, &MeasurementSummary::palm_openness);
  const double P_open = avg(open, &MeasurementSummary::pinch_distance);
  // The margin is sized for the weakest of the three raised-finger poses.
  const double R_min = std::min({R_open, R_index, R_two});

  if (P <= 0) throw CalibrationError("Pinch sample did not produce a usable distance");
  // e.g. P 0.05 against P_open 0.1 passes, since 0.05 < 0.07.
  if (P >= 0.7 * P_open) throw CalibrationError("Pinch sample is not meaningfully different from open palm");
  if (R_min <= 0) throw CalibrationError("Raised-finger samples were not clear enough");
  if (C <= 0) throw CalibrationError("Fist sample was not curled enough");
  if (S_open <= S_fist) throw CalibrationError("Open palm sample was not more open than fist sample");

  CalibrationResult result;
  // e.g. P 0.04 gives 0.054; P 0.1 gives 0.135, clamped to 0.12.
  result.pinch_threshold = round5(_clamp(1.35 * P, 0.015, 0.12));
  result.finger_raise_margin = round5(_clamp(0.35 * R_min, 0.005, 0.08));
  result.thumb_raise_margin = round5(_clamp(0.35 * H, 0.005, 0.08));
  result.fist_curl_threshold = round5(_clamp(0.55 * C, 0.02, 0.2));
  // Sets the threshold 55% of the way from fist to open; e.g. S_fist 0.2 and S_open 0.4 give 0.31.
  result.palm_openness_threshold = round5(_clamp(S_fist + 0.55 * (S_open - S_fist), 0.05, 0.6));
  return result;
}

CalibrationSession::CalibrationSession() {
  for (std::string_view pose : CALIBRATION_GESTURES) samples.emplace(std::string(pose), std::vector<LandmarkSeq>{});
}

std::string_view CalibrationSession::current_gesture() const {
  // Capped at the last pose, so a complete session still returns a valid name.
  return CALIBRATION_GESTURES[std::min<std::size_t>(_index, CALIBRATION_GESTURES.size() - 1)];
}

bool CalibrationSession::is_complete() const { return _index >= CALIBRATION_GESTURES.size(); }

std::optional<std::string_view> CalibrationSession::capture(const LandmarkSeq& landmarks) {
  if (is_complete()) throw CalibrationError("Calibration is already complete");
  // Validates before storing or advancing, so a rejected capture leaves samples and the index
  // untouched.
  calibration_detail::_validate_landmarks(landmarks);
  samples[std::string(current_gesture())].push_back(landmarks);
  ++_index;
  if (is_complete()) return std::nullopt;
  return current_gesture();
}

CalibrationResult CalibrationSession::calculate() const { return calculate_calibration(samples); }

}  // namespace darrowin
