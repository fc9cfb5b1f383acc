#pragma once

#include <string>

#include "platform/Services.h"
#include "platform/linux/CanberraSound.h"
#include "platform/linux/HoldRing.h"
#include "platform/linux/MenuBarFlash.h"

namespace pellum::lnx {

// What the user sees and hears of a synthetic click on the Linux desktop: the top-panel flash
// and the ring at the pointer on X11, and sounds through libcanberra.
class DesktopFeedback : public FeedbackService {
 public:
  DesktopFeedback(X11Session& session, X11ScreenService& screens, LogService* log,
                  const std::string& applicationId)
      : flash_(session, screens), ring_(session, screens), sound_(log, applicationId) {}

  void flashMenuBar() override { flash_.flash(); }
  bool playSound(const std::string&, const std::string& path) override { return sound_.play(path); }
  void showHoldProgress(Point pointer, float fraction) override { ring_.show(pointer, fraction); }
  void hideHoldProgress() override { ring_.hide(); }

  MenuBarFlash& menuBarFlash() { return flash_; }
  HoldRing& holdRing() { return ring_; }

 private:
  MenuBarFlash flash_;
  HoldRing ring_;
  CanberraSound sound_;
};

}  // namespace pellum::lnx
