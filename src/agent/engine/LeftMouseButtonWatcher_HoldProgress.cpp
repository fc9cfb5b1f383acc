// The ring at the pointer that fills while a press waits for its click. It is drawn at the
// button polls and has no timer of its own: between presses it costs nothing.

#include <algorithm>

#include "agent/engine/LeftMouseButtonWatcher.h"
#include "framework/Events.h"
#include "framework/NSNotification.h"
#include "framework/NSSound.h"
#include "framework/NSUserDefaults.h"
#include "shared/SettingsDomain.h"

namespace pellum {

void LeftMouseButtonWatcher::beginHoldProgressForPress(const QMMouseButtonEvent::Ptr& press) {
  endHoldProgress();
  // A press refused at its start never clicks, so there is nothing to wait for.
  if (!shouldDoMyMagic()) return;
  if (!NSUserDefaults::standardUserDefaults()
           ->objectForKey(settings::kShowsHoldProgress.key)
           .boolValue()) {
    return;
  }
  holdProgressPress_ = press;
  holdProgressFrom_ = kHoldProgressGrace;
}

void LeftMouseButtonWatcher::restartHoldProgressAtAge(double age) {
  // The new wait shows at once, from empty: the ring is up already and starts again.
  if (holdProgressPress_) holdProgressFrom_ = age;
}

void LeftMouseButtonWatcher::endHoldProgressWait() {
  holdProgressFrom_.reset();
  if (holdProgressShown_) {
    holdProgressShown_ = false;
    HideHoldProgress();
  }
}

void LeftMouseButtonWatcher::endHoldProgress() {
  holdProgressPress_.reset();
  endHoldProgressWait();
}

void LeftMouseButtonWatcher::updateHoldProgress(const NSNotification& notification) {
  if (!holdProgressPress_ || notification.object() != holdProgressPress_) return;
  if (!holdProgressFrom_ || (activatedEvents() && activatedEvents()->count(holdProgressPress_))) {
    return;
  }
  double age = holdProgressPress_->age();
  double from = *holdProgressFrom_;
  if (age < from) return;
  // The delay is read at every poll, so a delay raised during the wait slows the ring down.
  double span = static_cast<double>(clickDelay()) - from;
  float fraction = span > 0 ? static_cast<float>(std::clamp((age - from) / span, 0.0, 1.0)) : 1.0f;
  Point pointer;
  GetGlobalMouse(&pointer);
  ShowHoldProgress(pointer, fraction);
  holdProgressShown_ = true;
}

void LeftMouseButtonWatcher::holdProgressPressEnded(const NSNotification& notification) {
  if (holdProgressPress_ && notification.object() == holdProgressPress_) endHoldProgress();
}

}  // namespace pellum
