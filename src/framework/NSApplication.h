#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/NSObject.h"
#include "platform/PlistValue.h"

namespace pellum {

class NSWindow;

// Posted on the default centre by terminate:, once, before the run loop stops: whatever must be
// said before the process goes is said here, however the end was asked for.
inline constexpr const char* NSApplicationWillTerminateNotification =
    "NSApplicationWillTerminateNotification";

// The application object of a process: it loads the main interface file, holds its objects,
// runs the run loop and ends it on terminate:.
class NSApplication : public NSObject {
 public:
  static std::shared_ptr<NSApplication> sharedApplication();

  // Loads the main bundle's interface file (Info.plist NSMainNibFile) and awakens its objects.
  // Throws NibError on a missing or bad file.
  void finishLaunching();
  // Runs the run loop until terminate:.
  void run();
  // Posts NSApplicationWillTerminateNotification and stops the run loop; the objects of the
  // interface file are torn down when it has stopped. Later calls do nothing.
  void terminate(NSObject* sender);
  bool isTerminating() const { return terminating_; }
  // Releases the interface file's objects, after dropping every timer and delayed call that
  // could keep them alive; their teardown runs now.
  void tearDown();

  // Whether this application is the frontmost one: it was activated, or the workspace reports
  // its own bundle as the active application.
  bool isActive() const;
  // The same, with the active application as the workspace has just reported it, for a caller
  // that needs that report anyway.
  bool isActiveGivenActiveApplication(const PlistValue::Dictionary& activeApplication) const;
  void activateIgnoringOtherApps(bool flag);

  const std::vector<id>& topLevelObjects() const { return topLevel_; }

  // Shows sheet on docWindow, modal to it, and posts NSWindowWillBeginSheetNotification with
  // docWindow. A window shows one sheet at a time: while it has one, or when sheet is already
  // shown elsewhere, the call does nothing. contextInfo is not kept: the end selector is sent to
  // the delegate as an action, with the sheet as sender.
  void beginSheetModalForWindowModalDelegateDidEndSelectorContextInfo(
      NSWindow* sheet, NSWindow* docWindow, NSObject* modalDelegate,
      const std::string& didEndSelector, void* contextInfo);
  // Takes the sheet off its window, posts NSWindowDidEndSheetNotification with that window and
  // then tells the delegate. The sheet stays on screen until it is ordered out.
  void endSheet(NSWindow* sheet);

 private:
  std::vector<id> topLevel_;
  bool terminating_ = false;
  bool active_ = false;
};

// Installs nothing: the caller has made the current Process with its services. Loads, awakens,
// runs and tears down; answers the exit status (1 with a line on stderr when the interface file
// cannot be loaded).
int NSApplicationMain(int argc, const char** argv);

}  // namespace pellum
