/*
 * Forwards requests to the current process's services, which are looked up on each call and may be
 * absent: the answer is then an empty dictionary, false or an unavailable pick, and a cancel does
 * nothing. Session changes are posted to observers instead.
 */
#include "framework/NSWorkspace.h"

#include "platform/Process.h"

namespace pellum {

std::shared_ptr<NSWorkspace> NSWorkspace::sharedWorkspace() {
  return Process::current().sharedOrMake<NSWorkspace>(
      [] { return std::make_shared<NSWorkspace>(); });
}

PlistValue::Dictionary NSWorkspace::activeApplication() const {
  WorkspaceService* w = Process::current().services().workspace;
  return w != nullptr ? w->activeApplication() : PlistValue::Dictionary{};
}

bool NSWorkspace::openFile(const std::string& path) const {
  WorkspaceService* w = Process::current().services().workspace;
  return w != nullptr && w->openFile(path);
}

void NSWorkspace::pickApplicationWindow(std::function<void(const WindowPick&)> handler) const {
  WindowPickerService* picker = Process::current().services().windowPicker;
  if (picker == nullptr) {
    // Here the handler runs before this call returns, so the caller must have whatever it uses
    // ready beforehand.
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
  // This goes to the workspace's own centre, so an observer registered only on the default centre
  // does not hear it.
  center_->postNotificationNameObject(active ? NSWorkspaceSessionDidBecomeActiveNotification
                                             : NSWorkspaceSessionDidResignActiveNotification,
                                      nullptr);
}

}  // namespace pellum
