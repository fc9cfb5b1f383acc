#pragma once

#include <string>

#include "platform/Services.h"
#include "platform/linux/CanberraSound.h"
#include "platform/linux/MenuBarFlash.h"

namespace pellum::lnx {

// What the user sees and hears of a synthetic click on the Linux desktop: the top-panel flash
// on X11 and sounds through libcanberra.
class DesktopFeedback : public FeedbackService {
 public:
  DesktopFeedback(X11Session& session, X11ScreenService& screens, LogService* log)
      : flash_(session, screens), sound_(log) {}

  void flashMenuBar() override { flash_.flash(); }
  bool playSound(const std::string&, const std::string& path) override { return sound_.play(path); }

  MenuBarFlash& menuBarFlash() { return flash_; }

 private:
  MenuBarFlash flash_;
  CanberraSound sound_;
};

}  // namespace pellum::lnx
