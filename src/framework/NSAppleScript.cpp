/*
 * Runs one known script by comparing its text, with no parsing: executeAndReturnError refuses any
 * other source, then hands the request to the current process's script service. Each failure goes
 * through fail, which fills the caller's dictionary when there is one.
 */
#include "framework/NSAppleScript.h"

#include "platform/Process.h"

namespace pellum {

namespace {
// The interpreter's own numbers: "not understood" and "the application cannot be reached".
constexpr int kNotUnderstood = -1708;
constexpr int kCannotReach = -600;

// Returns false in every case so that callers can fail and return in one statement; other keys in
// errorInfo stay as they were.
bool fail(PlistValue::Dictionary* errorInfo, const char* message, int number) {
  if (errorInfo != nullptr) {
    (*errorInfo)[NSAppleScriptErrorMessage] = PlistValue(message);
    (*errorInfo)[NSAppleScriptErrorNumber] = PlistValue(number);
  }
  return false;
}
}  // namespace

const std::string& NSAppleScript::accessibilitySettingsSource() {
  static const std::string source =
      "tell application \"System Preferences\"\n"
      "try\n"
      "set the current pane to (item 1 of (every pane whose id is "
      "\"com.apple.preference.universalaccess\"))\n"
      "on error the error_message number the error_number\n"
      "set the current pane to (item 1 of (every pane whose name is "
      "\"com.apple.preference.universalaccess\"))\n"
      "end try\n"
      "end tell\n";
  return source;
}

bool NSAppleScript::executeAndReturnError(PlistValue::Dictionary* errorInfo) const {
  // The match is byte for byte, so one extra space is enough for a refusal.
  if (source_ != accessibilitySettingsSource()) {
    return fail(errorInfo, "This script is not understood.", kNotUnderstood);
  }
  Process* process = Process::currentOrNull();
  ScriptService* service = process != nullptr ? process->services().script : nullptr;
  if (service == nullptr || !service->openAccessibilitySettings()) {
    return fail(errorInfo, "The accessibility settings could not be opened.", kCannotReach);
  }
  return true;
}

}  // namespace pellum
