/*
 * Names a hand pose from 21 landmarks by fixed geometric rules and scores the result. The detect_
 * functions build on detect_raised_fingers, and the fist rule also uses _finger_curl_amounts.
 * recognize_gesture tries the rules in priority order, so a hand that fits two of them gets the
 * earlier one. gesture_confidence rescores the chosen gesture by how far it clears its threshold,
 * capped at 0.95.
 */
#include "darrowin/gestures.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "darrowin/errors.h"

namespace darrowin {
namespace {

// The array is indexed by the enum's numeric value, so its order must match Gesture's declaration.
const std::array<std::string, GESTURE_COUNT> kGestureTexts = {
    "no_hand",          "unknown",    "index_up",    "pinch", "two_fingers_up", "two_fingers_down",
    "swipe_left",       "swipe_right", "fist",       "open_palm", "palm_hold"};

enum Finger { THUMB, INDEX, MIDDLE, RING, PINKY };

double palm_openness(const LandmarkSeq& lm) {
  double sum = 0.0;
  for (int tip : FINGER_TIPS) sum += distance(lm[WRIST], lm[tip]);
  // The mean of the wrist-to-tip distances over all five fingers.
  return sum / 5.0;
}

double clamp_confidence(double value) { return std::min(0.95, value); }

}  // namespace

const std::string& to_text(Gesture gesture) { return kGestureTexts[static_cast<std::size_t>(gesture)]; }

std::ostream& operator<<(std::ostream& out, Gesture gesture) { return out << to_text(gesture); }

std::optional<Gesture> gesture_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kGestureTexts.size(); ++i)
    if (kGestureTexts[i] == text) return static_cast<Gesture>(i);
  return std::nullopt;
}

// hypot is exact where one axis is zero and correctly rounded otherwise, so thresholds
// given as plain decimals compare as written (a 0.04 pinch is exactly 0.04).
double distance(const Landmark& a, const Landmark& b) { return std::hypot(a.x - b.x, a.y - b.y); }

void _validate_landmarks(const LandmarkSeq& landmarks) {
  if (landmarks.size() < HAND_LANDMARK_COUNT) throw ValueError("Expected 21 hand landmarks");
}

FingerMap detect_raised_fingers(const LandmarkSeq& lm, const GestureThresholds& t) {
  _validate_landmarks(lm);
  FingerMap raised{};
  const Landmark& wrist = lm[WRIST];
  for (std::size_t f = 0; f < FINGER_TIPS.size(); ++f) {
    const Landmark& tip = lm[FINGER_TIPS[f]];
    const Landmark& pip = lm[FINGER_PIPS[f]];
    if (f == THUMB) {
      // Horizontal spread from the wrist, in absolute terms: the same for either hand.
      raised[f] = std::abs(tip.x - wrist.x) - std::abs(pip.x - wrist.x) >= t.thumb_raise_margin;
    } else {
      // y grows downward, so a raised tip has the smaller y: pip.y 0.50 and tip.y 0.45 give 0.05,
      // which counts as raised at the default 0.035 margin.
      raised[f] = pip.y - tip.y >= t.finger_raise_margin;
    }
  }
  return raised;
}

bool detect_pinch(const LandmarkSeq& lm, const GestureThresholds& t) {
  _validate_landmarks(lm);
  return distance(lm[THUMB_TIP], lm[INDEX_TIP]) <= t.pinch_distance;
}

bool detect_fist(const LandmarkSeq& lm, const GestureThresholds& t) {
  const FingerMap f = detect_raised_fingers(lm, t);
  // The thumb is not checked, so a fist with the thumb out still counts.
  if (f[INDEX] || f[MIDDLE] || f[RING] || f[PINKY]) return false;
  const CurlAmounts curls = _finger_curl_amounts(lm);
  return std::count_if(curls.begin(), curls.end(), [&](double c) { return c >= t.fist_curl_threshold; }) >= 3;
}

bool detect_open_palm(const LandmarkSeq& lm, const GestureThresholds& t) {
  const FingerMap f = detect_raised_fingers(lm, t);
  return raised_count(f) == 5 && palm_openness(lm) >= t.palm_openness_threshold;
}

bool detect_two_fingers(const LandmarkSeq& lm, const GestureThresholds& t) {
  const FingerMap f = detect_raised_fingers(lm, t);
  return f[INDEX] && f[MIDDLE] && !f[THUMB] && !f[RING] && !f[PINKY];
}

bool detect_index_only(const LandmarkSeq& lm, const GestureThresholds& t) {
  const FingerMap f = detect_raised_fingers(lm, t);
  return f[INDEX] && !f[THUMB] && !f[MIDDLE] && !f[RING] && !f[PINKY];
}

CurlAmounts _finger_curl_amounts(const LandmarkSeq& lm) {
  CurlAmounts curls{};
  // The loop starts at 1 to skip the thumb, so curls[0] belongs to the index finger.
  for (std::size_t f = 1; f < FINGER_TIPS.size(); ++f) curls[f - 1] = lm[FINGER_TIPS[f]].y - lm[FINGER_PIPS[f]].y;
  return curls;
}

int raised_count(const FingerMap& fingers) {
  return static_cast<int>(std::count(fingers.begin(), fingers.end(), true));
}

Gesture recognize_gesture(const LandmarkSeq& lm, const GestureThresholds& t) {
  // Only the empty check comes before the detectors; a hand of 1 to 20 points reaches detect_fist,
  // whose validation throws ValueError.
  if (lm.empty()) return Gesture::NONE;
  if (detect_fist(lm, t)) return Gesture::FIST;
  if (detect_open_palm(lm, t)) return Gesture::OPEN_PALM;
  if (detect_pinch(lm, t)) return Gesture::PINCH;
  if (detect_two_fingers(lm, t)) return Gesture::TWO_FINGERS;
  if (detect_index_only(lm, t)) return Gesture::INDEX_UP;
  return Gesture::UNKNOWN;
}

double gesture_confidence(Gesture gesture, const LandmarkSeq& lm, const GestureThresholds& t) {
  if (lm.empty() || gesture == Gesture::NONE) return 0.0;
  const std::size_t n = lm.size();
  switch (gesture) {
    case Gesture::UNKNOWN:
      return 0.35;
    case Gesture::PINCH: {
      // This only checks that both tip indices exist, not that all 21 points are present.
      if (n <= INDEX_TIP) return 0.0;
      const double d = distance(lm[THUMB_TIP], lm[INDEX_TIP]);
      if (d <= 0.0) return 0.5;
      const double margin = std::max(0.0, t.pinch_distance - d);
      // At the default 0.04, d 0.035 gives 0.65 + 0.005 / 0.04 = 0.775, while d 0.01 gives 1.4,
      // capped to 0.95.
      return clamp_confidence(0.65 + margin / std::max(t.pinch_distance, 0.001));
    }
    case Gesture::FIST: {
      if (n < HAND_LANDMARK_COUNT) return 0.0;
      CurlAmounts margins = _finger_curl_amounts(lm);
      for (double& m : margins) m -= t.fist_curl_threshold;
      std::sort(margins.begin(), margins.end());
      // After an ascending sort, the second-smallest margin is nonnegative exactly when three of
      // four fingers are curled: curls 0.03, 0.08, 0.10 and 0.12 at 0.065 give w = 0.015 and 0.55
      // + 0.015 / 0.065 × 0.35 ≈ 0.631.
      const double w = margins[1];  // second smallest: three of four must be curled
      if (w < 0.0) return 0.0;
      return clamp_confidence(0.55 + w / std::max(t.fist_curl_threshold, 0.001) * 0.35);
    }
    case Gesture::OPEN_PALM: {
      if (n < HAND_LANDMARK_COUNT) return 0.0;
      const double margin = palm_openness(lm) - t.palm_openness_threshold;
      if (margin < 0.0) return 0.0;
      // Openness 0.33 against 0.22 gives 0.65 + 0.5 × 0.25 = 0.775.
      return clamp_confidence(0.65 + margin / std::max(t.palm_openness_threshold, 0.001) * 0.25);
    }
    case Gesture::INDEX_UP:
    case Gesture::TWO_FINGERS_UP:
      return 0.8;
    default:
      // The remaining gestures, namely TWO_FINGERS_DOWN, the swipes and PALM_HOLD, get a flat 0.7.
      return 0.7;
  }
}

}  // namespace darrowin
