#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::gtk {

// Opens the desktop's accessibility settings: the first of the known settings programs that is
// on PATH, run detached and without a shell. A desktop without any of them (openbox, i3, a bare
// X session) gets a dialog that offers to turn assistive technologies on, as those programs
// would: GNOME's interface setting toolkit-accessibility, where its schema is installed, and
// the accessibility bus's IsEnabled. Where neither can be set, the dialog gives the commands.
class AccessibilitySettings : public ScriptService {
 public:
  // The dialog's texts, in the user's language: translate maps an English text to its own.
  explicit AccessibilitySettings(std::function<std::string(const std::string&)> translate =
                                     [](const std::string& s) { return s; })
      : translate_(std::move(translate)) {}

  // The programs tried, in order, each with its arguments.
  static const std::vector<std::vector<std::string>>& candidates();
  // What the dialog's yes does, each answering whether it took: the GSettings key, and
  // IsEnabled on the session's accessibility bus.
  static bool turnOnToolkitAccessibilitySetting();
  static bool turnOnAccessibilityBus();
  // The commands a user can run instead, one a line.
  static const char* commands();

  // Answers whether the settings program started or the dialog was shown.
  bool openAccessibilitySettings() override;

 private:
  void offerToTurnOn();

  std::function<std::string(const std::string&)> translate_;
};

}  // namespace pellum::gtk
