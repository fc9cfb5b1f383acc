#include "framework/NSApplication.h"

#include <cstdio>
#include <utility>

#include "framework/ClassRegistry.h"
#include "framework/NSBundle.h"
#include "framework/NSNib.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSPathUtilities.h"
#include "framework/NSWindow.h"
#include "framework/NSWorkspace.h"
#include "framework/NibError.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"

namespace pellum {

std::shared_ptr<NSApplication> NSApplication::sharedApplication() {
  return Process::current().sharedOrMake<NSApplication>(
      [] { return std::make_shared<NSApplication>(); });
}

void NSApplication::finishLaunching() {
  auto bundle = NSBundle::mainBundle();
  auto name = bundle->objectForInfoDictionaryKey("NSMainNibFile").stringValue();
  if (!name) {
    throw NibError(bundle->bundlePath() + "/Contents/Info.plist: no NSMainNibFile entry");
  }
  NSNib nib(*name, *bundle);
  topLevel_ = nib.instantiateWithOwner(this);
}

void NSApplication::run() {
  // Code that runs while the interface loads may already have called terminate; the loop must then
  // not start.
  if (terminating_) return;
  RunLoop::current().run();
}

void NSApplication::terminate(NSObject*) {
  if (terminating_) return;
  terminating_ = true;
  NSNotificationCenter::defaultCenter()->postNotificationNameObject(
      NSApplicationWillTerminateNotification, nullptr);
  RunLoop::current().stop();
}

void NSApplication::tearDown() {
  RunLoop::current().clear();
  // Objects go in reverse order, and each leaves the list before its reference is dropped, so that
  // destructor code never meets a half-removed element. The second clear drops what destructors
  // put on the loop.
  while (!topLevel_.empty()) {
    id last = std::move(topLevel_.back());
    topLevel_.pop_back();
    last.reset();
  }
  RunLoop::current().clear();
}

void NSApplication::activateIgnoringOtherApps(bool) {
  active_ = true;
}

bool NSApplication::isActive() const {
  return active_ ||
         isActiveGivenActiveApplication(NSWorkspace::sharedWorkspace()->activeApplication());
}

bool NSApplication::isActiveGivenActiveApplication(
    const PlistValue::Dictionary& activeApplication) const {
  if (active_) return true;
  auto it = activeApplication.find("NSApplicationPath");
  return it != activeApplication.end() &&
         it->second.stringValue() == NSBundle::mainBundle()->bundlePath();
}

void NSApplication::beginSheetModalForWindowModalDelegateDidEndSelectorContextInfo(
    NSWindow* sheet, NSWindow* docWindow, NSObject* modalDelegate,
    const std::string& didEndSelector, void*) {
  if (sheet == nullptr || docWindow == nullptr || sheet == docWindow) return;
  // A window carries one sheet at a time, and a sheet belongs to one window.
  if (docWindow->attachedSheet_ || sheet->sheetParent() != nullptr) return;
  // Only windows that live in shared_ptr can hold each other.
  auto sheetRef = std::static_pointer_cast<NSWindow>(sheet->weak_from_this().lock());
  auto docRef = std::static_pointer_cast<NSWindow>(docWindow->weak_from_this().lock());
  if (!sheetRef || !docRef) return;
  // The window owns the sheet and the sheet refers back weakly, which avoids a cycle. The delegate
  // is a plain pointer and must live until endSheet.
  docWindow->attachedSheet_ = std::move(sheetRef);
  sheet->sheetParent_ = docRef;
  sheet->sheetDelegate_ = modalDelegate;
  sheet->sheetDidEndSelector_ = didEndSelector;
  sheet->makeKeyAndOrderFront(this);
  NSNotificationCenter::defaultCenter()->postNotificationNameObject(
      NSWindowWillBeginSheetNotification, docRef);
}

void NSApplication::endSheet(NSWindow* sheet) {
  if (sheet == nullptr) return;
  std::shared_ptr<NSWindow> docWindow = sheet->sheetParent_.lock();
  if (!docWindow || docWindow->attachedSheet_.get() != sheet) return;
  // Keep the sheet while its window lets go of it and the observers hear of it.
  std::shared_ptr<NSWindow> keep = std::move(docWindow->attachedSheet_);
  sheet->sheetParent_.reset();
  // Delegate and selector are taken out before observers run, so an observer that begins the sheet
  // again does not have its new values wiped.
  NSObject* delegate = std::exchange(sheet->sheetDelegate_, nullptr);
  std::string selector = std::exchange(sheet->sheetDidEndSelector_, std::string());
  NSNotificationCenter::defaultCenter()->postNotificationNameObject(NSWindowDidEndSheetNotification,
                                                                    docWindow);
  if (delegate != nullptr && !selector.empty()) {
    ClassRegistry::sendAction(selector, *delegate, sheet);
  }
}

void TerminationRequested() {
  NSApplication::sharedApplication()->terminate(nullptr);
}

void ProcessEnding() {
  // A process that never made its application has none to release.
  if (auto app = Process::current().shared<NSApplication>()) app->tearDown();
}

int NSApplicationMain(int argc, const char** argv) {
  auto app = NSApplication::sharedApplication();
  std::string program = argc > 0 && *argv[0] != '\0' ? baseName(argv[0]) : std::string("pellum");
  try {
    app->finishLaunching();
  } catch (const NibError& e) {
    std::fprintf(stderr, "%s: cannot load the interface: %s\n", program.c_str(), e.what());
    // The loop may hold work from a partly loaded interface, so it is cleared on this path too.
    app->tearDown();
    return 1;
  }
  app->run();
  app->tearDown();
  return 0;
}

}  // namespace pellum
