/*
 * Tests the gesture recognizer. It covers the planar distance helper, the 21-landmark check,
 * gesture text round trips and the default thresholds, then checks recognize_gesture and
 * gesture_confidence against synthetic hands. Each pose is built with the Hand fixture's chained
 * setters, and the expected confidences are worked out by hand from the fixture's exact geometry.
 * Threshold overrides are passed as designated-initializer GestureThresholds, so every field left
 * unnamed keeps its default.
 */
#include "darrowin/gestures.h"

#include <gtest/gtest.h>

#include <cmath>

#include "darrowin/errors.h"
#include "hand_fixture.h"

namespace darrowin {
namespace {

using tavrix_test::Hand;

// z defaults to 0 and the last two fields are value-initialized, so planar cases need only x and
// y.
Landmark at(double x, double y, double z = 0.0) { return {x, y, z, {}, {}}; }

TEST(Distance, IsPlanarAndExact) {
  // A 3-4-5 triangle scaled by 0.01: sqrt(0.03² + 0.04²) = 0.05.
  EXPECT_DOUBLE_EQ(distance(at(0, 0), at(0.03, 0.04)), 0.05);
  // Points that differ only in z are at distance exactly 0, so z takes no part in the distance.
  EXPECT_EQ(distance(at(0.2, 0.3, 0.0), at(0.2, 0.3, 5.0)), 0.0);
  // A purely horizontal gap must come back bit-exact, hence EXPECT_EQ rather than a tolerance.
  EXPECT_EQ(distance(at(0.0, 0.5), at(0.04, 0.5)), 0.04);
}

// Only fewer than 21 points is rejected: 21 passes, and so does 22.
TEST(ValidateLandmarks, NeedsTwentyOnePoints) {
  EXPECT_THROW(
      {
        try {
          // The inner try/catch checks the exact message, then rethrows so that the outer
          // EXPECT_THROW still sees a ValueError.
          _validate_landmarks(Hand().truncate(20));
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Expected 21 hand landmarks");
          throw;
        }
      },
      ValueError);
  EXPECT_NO_THROW(_validate_landmarks(Hand()));
  LandmarkSeq extra = Hand().lm();
  extra.push_back(at(0.1, 0.1));
  EXPECT_NO_THROW(_validate_landmarks(extra));
}

TEST(GestureText, RoundTripsByValueOnly) {
  EXPECT_EQ(to_text(Gesture::TWO_FINGERS), "two_fingers_up");
  // TWO_FINGERS is an alias with the same value as TWO_FINGERS_UP, so both names share one text.
  EXPECT_EQ(Gesture::TWO_FINGERS, Gesture::TWO_FINGERS_UP);
  EXPECT_EQ(gesture_from_text("two_fingers_up"), Gesture::TWO_FINGERS);
  // This assumes the enumerators run from 0 to GESTURE_COUNT - 1, so that each one's text parses
  // back to itself.
  for (std::size_t i = 0; i < GESTURE_COUNT; ++i) {
    const auto g = static_cast<Gesture>(i);
    EXPECT_EQ(gesture_from_text(to_text(g)), g) << to_text(g);
  }
  // Parsing is exact and case-sensitive, so near misses and other spellings give nullopt.
  for (const char* text : {"FIST", "Fist", "two_fingers", "", "no hand"}) EXPECT_EQ(gesture_from_text(text), std::nullopt) << text;
}

TEST(GestureThresholds, DefaultsMatchTheConfiguration) {
  const GestureThresholds t;
  EXPECT_EQ(t.pinch_distance, 0.04);
  EXPECT_EQ(t.finger_raise_margin, 0.035);
  EXPECT_EQ(t.thumb_raise_margin, 0.045);
  EXPECT_EQ(t.fist_curl_threshold, 0.065);
  EXPECT_EQ(t.palm_openness_threshold, 0.22);
  // Only pinch_distance is overridden here, and the other fields keep their defaults.
  const GestureThresholds p{.pinch_distance = 0.05};
  EXPECT_EQ(p.pinch_distance, 0.05);
  EXPECT_EQ(p.palm_openness_threshold, 0.22);
}

// Fist confidence with three or more curls of 0.1 beyond the default threshold 0.065.
const double kFist01 = 0.55 + (0.035 / 0.065) * 0.35;

// name becomes the suffix of the test name, and confidence is compared within 1e-9.
struct RecognizeCase {
  const char* name;
  Hand hand;
  Gesture gesture;
  double confidence;
};

class Recognize : public testing::TestWithParam<RecognizeCase> {};

TEST_P(Recognize, NamesPoseAndConfidence) {
  const auto& c = GetParam();
  EXPECT_EQ(recognize_gesture(c.hand), c.gesture);
  EXPECT_NEAR(gesture_confidence(c.gesture, c.hand), c.confidence, 1e-9);
}

// Pinch at 0.04 (exactly the threshold) expects 0.65, at 0.03 it expects 0.9, and at 0.02 it is
// capped at 0.95, while touching tips expect 0.5. Curls of 0.1 against the 0.065 threshold give
// 0.55 + (0.035 / 0.065) * 0.35 ≈ 0.738. A curl of 0.2 would pass 0.95 by that form, so it is
// capped. Three curled fingers make a fist and two do not, and a thumb within pinch distance
// outranks two raised fingers.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recognize,
    testing::Values(
        RecognizeCase{"pinch_exactly_at_threshold", Hand().raise(1).curl(2).curl(3).curl(4).pinch(0.04), Gesture::PINCH, 0.65},
        RecognizeCase{"pinch_at_0_03", Hand().raise(1).curl(2).curl(3).curl(4).pinch(0.03), Gesture::PINCH, 0.9},
        RecognizeCase{"pinch_close_is_capped", Hand().raise(1).curl(2).curl(3).curl(4).pinch(0.02), Gesture::PINCH, 0.95},
        RecognizeCase{"pinch_touching_tips", Hand().raise(1).curl(2).curl(3).curl(4).pinch(0.0), Gesture::PINCH, 0.5},
        RecognizeCase{"fist_three_of_four_curled", Hand().curl(1, 0.10).curl(2, 0.10).curl(3, 0.10).curl(4, 0.05),
                      Gesture::FIST, 0.55 + (0.035 / 0.065) * 0.35},
        RecognizeCase{"fist_wins_over_touching_thumb", Hand().curl_all(0.1).touch_index(), Gesture::FIST, kFist01},
        RecognizeCase{"two_fingers", Hand().raise(1).raise(2).curl(3).curl(4).pinch(0.1), Gesture::TWO_FINGERS_UP, 0.8},
        RecognizeCase{"two_fingers_with_thumb_on_index_is_pinch", Hand().raise(1).raise(2).curl(3).curl(4).pinch(0.03),
                      Gesture::PINCH, 0.9},
        RecognizeCase{"index_only", Hand().raise(1).curl(2).curl(3).curl(4), Gesture::INDEX_UP, 0.8},
        RecognizeCase{"raised_thumb_fingers_level", Hand().thumb_spread(0.1), Gesture::UNKNOWN, 0.35},
        RecognizeCase{"raised_thumb_fingers_curled", Hand().thumb_spread(0.1).curl_all(0.1), Gesture::FIST, kFist01},
        RecognizeCase{"fingers_pointing_down", Hand().curl_all(0.2).thumb_spread(-0.05), Gesture::FIST, 0.95},
        RecognizeCase{"two_curled_is_not_a_fist", Hand().curl(1, 0.10).curl(2, 0.10), Gesture::UNKNOWN, 0.35}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recognize, ComparisonsAreInclusive) {
  // Thresholds equal to the hand's own measurements: every rule still holds, with zero margin.
  const LandmarkSeq fist = Hand().curl_all(0.065);
  // The threshold is the index curl as the fixture actually stores it (tip y minus PIP y), so
  // measurement and threshold match bit for bit.
  const GestureThresholds at_curl{.fist_curl_threshold = fist[8].y - fist[6].y};
  EXPECT_EQ(recognize_gesture(fist, at_curl), Gesture::FIST);
  // With zero margin over the threshold, the fist confidence is its 0.55 floor.
  EXPECT_EQ(gesture_confidence(Gesture::FIST, fist, at_curl), 0.55);

  const LandmarkSeq index = Hand().raise(1).curl(2).curl(3).curl(4);
  EXPECT_EQ(recognize_gesture(index, {.finger_raise_margin = index[6].y - index[8].y}), Gesture::INDEX_UP);

  const LandmarkSeq thumb = Hand().thumb_spread(0.05).curl_all(0.0);
  // Thumb spread is how much farther the tip lies from the wrist than the IP joint does, using
  // absolute x gaps. A margin equal to it still raises the thumb, and 1e-9 more does not.
  const double spread = std::abs(thumb[4].x - thumb[0].x) - std::abs(thumb[3].x - thumb[0].x);
  EXPECT_TRUE(detect_raised_fingers(thumb, {.thumb_raise_margin = spread})[0]);
  EXPECT_FALSE(detect_raised_fingers(thumb, {.thumb_raise_margin = spread + 1e-9})[0]);
}

TEST(Recognize, OpenPalmByOpenness) {
  // Tips raised so the five wrist distances average `openness`: thumb and fingers placed on
  // exact radii from the wrist.
  const auto palm = [](double openness) {
    Hand h = Hand().raise(1).raise(2).raise(3).raise(4).thumb_spread(0.1);
    LandmarkSeq lm = h.lm();
    // Each tip slides along its own wrist direction to a radius of exactly `openness`, so the five
    // wrist distances average `openness`.
    for (int tip : FINGER_TIPS) {
      const double dx = lm[tip].x - lm[0].x;
      const double dy = lm[tip].y - lm[0].y;
      const double scale = openness / std::hypot(dx, dy);
      lm[tip].x = lm[0].x + dx * scale;
      lm[tip].y = lm[0].y + dy * scale;
    }
    // Moving the tips can undo a finger's raise, so each PIP is put 0.1 below its new tip.
    for (std::size_t f = 1; f < 5; ++f) lm[FINGER_PIPS[f]].y = lm[FINGER_TIPS[f]].y + 0.1;  // still raised
    return lm;
  };
  // An openness of 0.33 against the 0.22 default gives 0.775, and 0.5 reaches the 0.95 cap.
  EXPECT_EQ(recognize_gesture(palm(0.33)), Gesture::OPEN_PALM);
  EXPECT_NEAR(gesture_confidence(Gesture::OPEN_PALM, palm(0.33)), 0.775, 1e-9);
  EXPECT_NEAR(gesture_confidence(Gesture::OPEN_PALM, palm(0.5)), 0.95, 1e-9);
  // An openness of 0.21 is below the threshold, so it is neither recognized nor given any
  // confidence.
  EXPECT_NE(recognize_gesture(palm(0.21)), Gesture::OPEN_PALM);
  EXPECT_EQ(gesture_confidence(Gesture::OPEN_PALM, palm(0.21)), 0.0);
}

TEST(Recognize, NoHandAndShortHands) {
  // An empty landmark list means no hand: NONE, with confidence 0.
  EXPECT_EQ(recognize_gesture({}), Gesture::NONE);
  EXPECT_EQ(gesture_confidence(Gesture::NONE, {}), 0.0);
  EXPECT_EQ(gesture_confidence(Gesture::PINCH, {}), 0.0);

  // recognize_gesture, detect_pinch and detect_fist reject a short hand, but gesture_confidence
  // does not throw. It still gives INDEX_UP 0.8 and PINCH 0.9, and gives 0 for FIST and OPEN_PALM.
  const LandmarkSeq twenty = Hand().raise(1).curl(2).curl(3).curl(4).pinch(0.03).truncate(20);
  EXPECT_THROW(recognize_gesture(twenty), ValueError);
  EXPECT_THROW(detect_pinch(twenty), ValueError);
  EXPECT_THROW(detect_fist(twenty), ValueError);
  EXPECT_EQ(gesture_confidence(Gesture::INDEX_UP, twenty), 0.8);
  EXPECT_EQ(gesture_confidence(Gesture::FIST, twenty), 0.0);
  EXPECT_EQ(gesture_confidence(Gesture::OPEN_PALM, twenty), 0.0);
  EXPECT_NEAR(gesture_confidence(Gesture::PINCH, twenty), 0.9, 1e-9);  // points 4 and 8 exist
}

TEST(Recognize, ConfidenceOfGesturesTheHandDoesNotShow) {
  const Hand h = Hand().raise(1).curl(2).curl(3).curl(4).pinch(0.05);
  EXPECT_EQ(gesture_confidence(Gesture::PINCH, h), 0.65);  // margin floored at 0
  // Two curled fingers are not a fist, so asking for FIST confidence gives 0 rather than a partial
  // score.
  EXPECT_EQ(gesture_confidence(Gesture::FIST, Hand().curl(1, 0.1).curl(2, 0.1)), 0.0);
  // These gestures have no shape to score here, so each gets 0.7 whatever the hand.
  for (Gesture g : {Gesture::PALM_HOLD, Gesture::SWIPE_LEFT, Gesture::SWIPE_RIGHT, Gesture::TWO_FINGERS_DOWN})
    EXPECT_EQ(gesture_confidence(g, h), 0.7) << to_text(g);
}

TEST(Recognize, ThumbRuleIsTheSameForEitherHand) {
  // Mirror the hand: the thumb now spreads to the right of the wrist.
  LandmarkSeq mirrored = Hand().thumb_spread(0.1).curl_all(0.1).lm();
  // The x values are mirrored as 1 - x. The thumb rule uses absolute x gaps, so the thumb still
  // counts as raised.
  for (auto& p : mirrored) p.x = 1.0 - p.x;
  EXPECT_TRUE(detect_raised_fingers(mirrored)[0]);
  EXPECT_EQ(recognize_gesture(mirrored), Gesture::FIST);
}

TEST(Recognize, ThresholdsAreHonoured) {
  const Hand h = Hand().raise(1).curl(2).curl(3).curl(4).pinch(0.05);
  // A pinch gap of 0.05 is over the default 0.04, and the raised index makes the pose INDEX_UP.
  EXPECT_EQ(recognize_gesture(h), Gesture::INDEX_UP);
  EXPECT_EQ(recognize_gesture(h, {.pinch_distance = 0.06}), Gesture::PINCH);
  // A raise of 0.03 is under the 0.035 default margin, so the index is not raised and the three
  // curls make a fist. Lowering the margin to 0.03 brings back INDEX_UP.
  EXPECT_EQ(recognize_gesture(Hand().raise(1, 0.03).curl(2).curl(3).curl(4)), Gesture::FIST);
  EXPECT_EQ(recognize_gesture(Hand().raise(1, 0.03).curl(2).curl(3).curl(4), {.finger_raise_margin = 0.03}),
            Gesture::INDEX_UP);
}

TEST(RaisedCount, CountsFlags) { EXPECT_EQ(raised_count({true, true, false, false, false}), 2); }

}  // namespace
}  // namespace darrowin
