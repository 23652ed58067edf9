#pragma once
// The hand vocabulary (landmarks, gestures, recognition thresholds) and the stateless
// recognizer that names the pose of one hand in one frame.
#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darrowin {

// One point of the 21-point hand model, x and y normalized to the frame (y grows downward).
struct Landmark {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  std::optional<double> visibility;
  std::optional<double> presence;
};

// A hand: 21 landmarks in the hand model's order. Empty means "no hand".
using LandmarkSeq = std::vector<Landmark>;

inline constexpr int WRIST = 0;
inline constexpr int THUMB_TIP = 4;
inline constexpr int INDEX_TIP = 8;
inline constexpr std::size_t HAND_LANDMARK_COUNT = 21;

// Finger names in result order, with their tip and PIP joint indices.
inline constexpr std::array<std::string_view, 5> FINGER_NAMES = {"thumb", "index", "middle", "ring", "pinky"};
inline constexpr std::array<int, 5> FINGER_TIPS = {4, 8, 12, 16, 20};
inline constexpr std::array<int, 5> FINGER_PIPS = {3, 6, 10, 14, 18};

enum class Gesture {
  NONE,
  UNKNOWN,
  INDEX_UP,
  PINCH,
  TWO_FINGERS_UP,
  TWO_FINGERS_DOWN,
  SWIPE_LEFT,
  SWIPE_RIGHT,
  FIST,
  OPEN_PALM,
  PALM_HOLD,
  TWO_FINGERS = TWO_FINGERS_UP,  // a second name of the same member
};
inline constexpr std::size_t GESTURE_COUNT = 11;

// The gesture's text value ("no_hand", "two_fingers_up", ...); the string lives forever.
const std::string& to_text(Gesture gesture);

// Writes the text value (readable test failures and log lines).
std::ostream& operator<<(std::ostream& out, Gesture gesture);

// The member whose text value equals `text` exactly (case-sensitive), or nullopt.
std::optional<Gesture> gesture_from_text(std::string_view text);

// The five recognition thresholds, in normalized image units. Not validated.
struct GestureThresholds {
  double pinch_distance = 0.04;
  double finger_raise_margin = 0.035;
  double thumb_raise_margin = 0.045;
  double fist_curl_threshold = 0.065;
  double palm_openness_threshold = 0.22;
};

// Raised flags in FINGER_NAMES order.
using FingerMap = std::array<bool, 5>;
// Curl amounts (tip.y - PIP.y) of index, middle, ring and pinky; positive means curled.
using CurlAmounts = std::array<double, 4>;

// Planar (x, y) distance; z plays no part.
double distance(const Landmark& a, const Landmark& b);

// Fails with ValueError "Expected 21 hand landmarks" for fewer than 21 points.
void _validate_landmarks(const LandmarkSeq& landmarks);

// Which fingers are raised (thumb by horizontal spread from the wrist, others by height).
FingerMap detect_raised_fingers(const LandmarkSeq& landmarks, const GestureThresholds& thresholds = {});
// Thumb tip and index tip no farther apart than pinch_distance.
bool detect_pinch(const LandmarkSeq& landmarks, const GestureThresholds& thresholds = {});
// No non-thumb finger raised and at least three of the four clearly curled.
bool detect_fist(const LandmarkSeq& landmarks, const GestureThresholds& thresholds = {});
// All five fingers raised and the palm open wide enough.
bool detect_open_palm(const LandmarkSeq& landmarks, const GestureThresholds& thresholds = {});
// Index and middle raised; thumb, ring and pinky not.
bool detect_two_fingers(const LandmarkSeq& landmarks, const GestureThresholds& thresholds = {});
// Only the index finger raised.
bool detect_index_only(const LandmarkSeq& landmarks, const GestureThresholds& thresholds = {});

// The curl amounts of the four fingers; no count check.
CurlAmounts _finger_curl_amounts(const LandmarkSeq& landmarks);
// Number of raised fingers in `fingers`.
int raised_count(const FingerMap& fingers);

// The pose of the hand by rule priority (fist, open palm, pinch, two fingers, index only);
// NONE for an empty sequence; ValueError for 1 to 20 points.
Gesture recognize_gesture(const LandmarkSeq& landmarks, const GestureThresholds& thresholds = {});
// How sure the recognizer is of `gesture` for these landmarks, 0.0 to 0.95. Never fails.
double gesture_confidence(Gesture gesture, const LandmarkSeq& landmarks, const GestureThresholds& thresholds = {});

}  // namespace darrowin
