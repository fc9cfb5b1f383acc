#pragma once

#include <memory>
#include <string>

#include "framework/NSObject.h"

namespace pellum {

class NSPreferencePane;
class NSWindow;

// Shows one preference pane as the preferences application does: makes the bundle's principal
// class (NSPrincipalClass, registered by name beforehand), loads its main view into a window of
// the host's own, and passes the selection events on. Without a toolkit the window is headless.
class PreferencesHost : public NSObject {
 public:
  // Loads the pane bundle at path; null, with the reason in error, when it cannot be loaded.
  static std::shared_ptr<PreferencesHost> hostPaneAtPath(const std::string& path,
                                                         std::string* error);

  NSPreferencePane* pane() const { return pane_.get(); }
  NSWindow* window() const { return window_.get(); }
  bool isSelected() const { return selected_; }

  // Shows the pane: willSelect, the window to the front, didSelect. Nothing when shown already.
  void select();
  // Hides it: willUnselect, didUnselect. Nothing when hidden already.
  void unselect();

 private:
  std::shared_ptr<NSPreferencePane> pane_;
  std::shared_ptr<NSWindow> window_;
  bool selected_ = false;
};

}  // namespace pellum
