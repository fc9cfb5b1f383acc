// The accessibility warning: when the agent runs while assistive access is off, a sheet on the
// pane's window says so, offers the accessibility settings and can be silenced for good.

#include <memory>

#include "framework/AXUIElement.h"
#include "framework/NSAppleScript.h"
#include "framework/NSApplication.h"
#include "framework/NSBundle.h"
#include "framework/NSButton.h"
#include "framework/NSLog.h"
#include "framework/NSNib.h"
#include "framework/NSPreferencePane.h"
#include "framework/NSTextField.h"
#include "framework/NSWindow.h"
#include "framework/NibError.h"
#include "pane/PLMSwitchController.h"
#include "shared/SettingsDomain.h"

namespace pellum {

namespace {
constexpr char kWarningInterface[] = "AccessibilityWarning";

std::string scriptSource() {
  const char* lines[] = {
      "tell application \"System Preferences\"",
      "try",
      "set the current pane to (item 1 of (every pane whose id is "
      "\"com.apple.preference.universalaccess\"))",
      "on error the error_message number the error_number",
      "set the current pane to (item 1 of (every pane whose name is "
      "\"com.apple.preference.universalaccess\"))",
      "end try",
      "end tell",
  };
  std::string source;
  for (const char* line : lines) source += std::string(line) + "\n";
  return source;
}
}  // namespace

void PLMSwitchController::checkForAXAPI() {
  NSLogDebug("%s", "-[PLMSwitchController checkForAXAPI]");
  if (AXAPIEnabled()) return;
  if (prefForKey(settings::kDontWarnForAccessibility.key).boolValue()) return;
  NSWindow* paneWindow = statusText_ != nullptr ? statusText_->window() : nullptr;
  // One warning at a time: another is not stacked on the one the user has not answered yet.
  if (paneWindow != nullptr && paneWindow->attachedSheet() != nullptr) return;

  std::shared_ptr<NSBundle> bundle = prefPane_ != nullptr ? prefPane_->bundle() : nullptr;
  NSLogDebug("%s is the warning sheet nib", bundle ? bundle->description().c_str() : "(null)");
  std::unique_ptr<NSNib> nib;
  if (bundle) {
    try {
      nib = std::make_unique<NSNib>(kWarningInterface, *bundle);
    } catch (const NibError&) {
    }
  }
  NSLogDebug("%s is the nib", nib ? nib->description().c_str() : "(null)");
  // A file that fails half-way may have set the outlets to objects that are gone again.
  NSWindow* previousSheet = axapiWarningSheet_;
  NSButton* previousSwitch = dontWarnAXAPIAgainSwitch_;
  std::vector<id> objects;
  if (!nib || !nib->instantiateNibWithOwnerTopLevelObjects(this, &objects)) {
    axapiWarningSheet_ = previousSheet;
    dontWarnAXAPIAgainSwitch_ = previousSwitch;
    NSLog("Error loading Nib for Accessibility Warning!");
    return;
  }
  // The controller owns what the file made, as the outlets do not; the last sheet is no longer
  // shown, so it can go.
  warningObjects_ = std::move(objects);
  NSApplication::sharedApplication()
      ->beginSheetModalForWindowModalDelegateDidEndSelectorContextInfo(
          axapiWarningSheet_, paneWindow, nullptr, "", nullptr);
}

void PLMSwitchController::ignoreAXAPIWarning(NSObject*) {
  if (axapiWarningSheet_ != nullptr) {
    NSApplication::sharedApplication()->endSheet(axapiWarningSheet_);
    axapiWarningSheet_->orderOut(this);
  }
  // Without the checkbox the user has not asked to be spared.
  int state = dontWarnAXAPIAgainSwitch_ != nullptr ? dontWarnAXAPIAgainSwitch_->state() : 0;
  setPrefOfKeyToObject(settings::kDontWarnForAccessibility.key, PlistValue(state));
}

void PLMSwitchController::switchToUniversalAccessPane(NSObject* sender) {
  ignoreAXAPIWarning(sender);
  showUniversalAccess(this);
}

void PLMSwitchController::showUniversalAccess(NSObject*) {
  NSAppleScript script(scriptSource());
  script.executeAndReturnError(nullptr);
}

}  // namespace pellum
