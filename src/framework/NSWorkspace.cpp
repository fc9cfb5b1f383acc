/*
 * Hands desktop requests to the services of the current Process and posts session switches on the
 * workspace's own centre. Each request looks its service up anew and has an answer ready when it
 * is null: an empty dictionary, false, an unavailable pick or nothing at all. SessionActiveChanged
 * goes through the shared instance, so an observer hears it only on that instance's centre.
 */
#include "framework/NSWorkspace.h"

#include <filesystem>
#include <system_error>

#include "framework/NSBundle.h"
#include "platform/Process.h"

namespace pellum {

namespace fs = std::filesystem;

std::shared_ptr<NSWorkspace> NSWorkspace::sharedWorkspace() {
  return Process::current().sharedOrMake<NSWorkspace>(
      [] { return std::make_shared<NSWorkspace>(); });
}

PlistValue::Dictionary NSWorkspace::activeApplication() const {
  WorkspaceService* w = Process::current().services().workspace;
  return w != nullptr ? w->activeApplication() : PlistValue::Dictionary{};
}

// The loop that drops trailing slashes ends at "/", which has no relative path and is its own
// parent.
bool NSWorkspace::openFile(const std::string& path) const {
  WorkspaceService* w = Process::current().services().workspace;
  if (w == nullptr) return false;
  // "X.app/" names the bundle as "X.app" does.
  fs::path bundle(path);
  while (bundle.has_relative_path() && bundle.filename().empty()) bundle = bundle.parent_path();
  std::error_code ec;
  std::string program;
  // With an error code, is_directory answers false for a missing path instead of throwing; the
  // path then goes on with an empty program.
  if (bundle.extension() == ".app" && fs::is_directory(bundle, ec)) {
    program = NSBundle(bundle.string()).executablePath();
  }
  return w->openFile(path, program);
}

void NSWorkspace::pickApplicationWindow(std::function<void(const WindowPick&)> handler) const {
  WindowPickerService* picker = Process::current().services().windowPicker;
  if (picker == nullptr) {
    handler(WindowPick{WindowPick::Result::unavailable, {}});
    return;
  }
  picker->pickWindow(std::move(handler));
}

void NSWorkspace::cancelApplicationWindowPick() const {
  if (WindowPickerService* picker = Process::current().services().windowPicker)
    picker->cancelPick();
}

void NSWorkspace::sessionActiveChanged(bool active) {
  center_->postNotificationNameObject(active ? NSWorkspaceSessionDidBecomeActiveNotification
                                             : NSWorkspaceSessionDidResignActiveNotification,
                                      nullptr);
}

void SessionActiveChanged(bool active) {
  NSWorkspace::sharedWorkspace()->sessionActiveChanged(active);
}

}  // namespace pellum
