/*
 * Adds a range, 0 to 1 until set, and a step to a control. Each setter stores its value before it
 * calls syncPeer, so that call already finds the new one.
 */
#pragma once

#include "framework/NSControl.h"

namespace pellum {

class NSSlider : public NSControl {
 public:
  double minValue() const { return minValue_; }
  void setMinValue(double v) {
    minValue_ = v;
    syncPeer();
  }
  double maxValue() const { return maxValue_; }
  void setMaxValue(double v) {
    maxValue_ = v;
    syncPeer();
  }
  // The step of the user's moves; 0 for none.
  double increment() const { return increment_; }
  void setIncrement(double v) {
    increment_ = v;
    syncPeer();
  }

  static void registerClass();

 private:
  double minValue_ = 0;
  double maxValue_ = 1;
  double increment_ = 0;
};

}  // namespace pellum
