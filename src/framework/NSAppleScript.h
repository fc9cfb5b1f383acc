#pragma once

#include <string>

#include "framework/NSObject.h"
#include "platform/PlistValue.h"

namespace pellum {

inline constexpr const char* NSAppleScriptErrorMessage = "NSAppleScriptErrorMessage";
inline constexpr const char* NSAppleScriptErrorNumber = "NSAppleScriptErrorNumber";

// A script for the desktop. There is no script interpreter: the one script the system sends,
// which asks the preferences application for its accessibility pane, is recognised by its exact
// text and carried out by the platform's script service. Any other source is refused.
class NSAppleScript : public NSObject {
 public:
  // initWithSource:
  explicit NSAppleScript(std::string source) : source_(std::move(source)) {}
  const std::string& source() const { return source_; }

  // Runs the script; answers whether it ran. On failure errorInfo, when given, gets
  // NSAppleScriptErrorMessage and NSAppleScriptErrorNumber.
  bool executeAndReturnError(PlistValue::Dictionary* errorInfo) const;

  // The text of the script that opens the accessibility settings, seven lines each ending in a
  // line feed.
  static const std::string& accessibilitySettingsSource();

 private:
  std::string source_;
};

}  // namespace pellum
