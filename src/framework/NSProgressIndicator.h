#pragma once

#include "framework/NSView.h"

namespace pellum {

// A spinner. It shows while it turns, and when stopped only if it is displayed when stopped.
class NSProgressIndicator : public NSView {
 public:
  void startAnimation(NSObject* sender);
  void stopAnimation(NSObject* sender);
  bool isAnimating() const { return animating_; }
  bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
  void setDisplayedWhenStopped(bool displayed);
  // Whether it is drawn now.
  bool isShown() const { return animating_ || displayedWhenStopped_; }

  static void registerClass();

 private:
  bool animating_ = false;
  bool displayedWhenStopped_ = true;
};

}  // namespace pellum
