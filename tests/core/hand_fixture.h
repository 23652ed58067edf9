#pragma once
// Synthetic upright hands with exact, readable geometry for recognizer and pipeline tests.
#include "darrowin/gestures.h"

namespace tavrix_test {

// A right hand held upright: wrist at (0.5, 0.9), every PIP joint at y = 0.6, the thumb's
// IP joint 0.1 left of the wrist. Fingers start level with their joints (neither raised nor curled).
class Hand {
 public:
  Hand() : _lm(21) {
    _lm[0] = {0.5, 0.9, 0.0, {}, {}};
    const double xs[5] = {0.4, 0.45, 0.5, 0.55, 0.6};
    for (int f = 0; f < 5; ++f) {
      _lm[darrowin::FINGER_PIPS[f]] = {xs[f], 0.6, 0.0, {}, {}};
      _lm[darrowin::FINGER_TIPS[f]] = {xs[f], 0.6, 0.0, {}, {}};
    }
    _lm[3].x = 0.4;                 // thumb IP, 0.1 from the wrist horizontally
    _lm[4] = {0.4, 0.7, 0.0, {}, {}};  // thumb tip: no spread, far from the index tip
  }

  // Finger 1..4 (index..pinky): tip this far above its joint (negative: below, i.e. curled).
  Hand& raise(int finger, double height = 0.1) {
    _lm[darrowin::FINGER_TIPS[finger]].y = _lm[darrowin::FINGER_PIPS[finger]].y - height;
    return *this;
  }
  Hand& curl(int finger, double depth = 0.1) { return raise(finger, -depth); }
  Hand& curl_all(double depth = 0.1) { return curl(1, depth).curl(2, depth).curl(3, depth).curl(4, depth); }
  // Thumb tip this much farther from the wrist horizontally than the thumb's IP joint.
  Hand& thumb_spread(double spread) {
    _lm[4].x = _lm[3].x - spread;
    return *this;
  }
  // Raises the index fully (tip at the top edge) and puts the thumb tip exactly `d` below it.
  Hand& pinch(double d) {
    _lm[8].y = 0.0;
    _lm[4] = {_lm[8].x, d, 0.0, {}, {}};
    return *this;
  }
  // Thumb tip on the index tip, wherever that is.
  Hand& touch_index() {
    _lm[4] = _lm[8];
    return *this;
  }
  Hand& shift(double dx, double dy) {
    for (auto& p : _lm) {
      p.x += dx;
      p.y += dy;
    }
    return *this;
  }
  Hand& truncate(std::size_t n) {
    _lm.resize(n);
    return *this;
  }

  operator const darrowin::LandmarkSeq&() const { return _lm; }
  const darrowin::LandmarkSeq& lm() const { return _lm; }

 private:
  darrowin::LandmarkSeq _lm;
};

// The poses the recognizer names, with confidences above the application's 0.75 minimum.
inline Hand index_up_hand() { return Hand().raise(1).curl(2).curl(3).curl(4); }
inline Hand pinch_hand() { return Hand().raise(1).curl(2).curl(3).curl(4).pinch(0.01); }
inline Hand two_fingers_hand() { return Hand().raise(1).raise(2).curl(3).curl(4); }
inline Hand fist_hand() { return Hand().curl_all(0.2); }
inline Hand open_palm_hand() { return Hand().raise(1, 0.2).raise(2, 0.2).raise(3, 0.2).raise(4, 0.2).thumb_spread(0.1); }
inline Hand unknown_hand() { return Hand().thumb_spread(0.1); }

}  // namespace tavrix_test
