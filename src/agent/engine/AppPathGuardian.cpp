/*
 * Ends the application once the bundle path recorded at the start no longer exists. init() stores
 * the path and the file manager before it fires the repeating timer, since checkPath needs both.
 * Later checks come from the timer, which the destructor invalidates because its callback holds a
 * bare pointer to the guard.
 */
#include "agent/engine/AppPathGuardian.h"

#include "framework/NSApplication.h"
#include "framework/NSBundle.h"
#include "framework/NSLog.h"
#include "framework/NSTimer.h"

namespace pellum {

std::shared_ptr<AppPathGuardian> AppPathGuardian::init() {
  auto guard = std::make_shared<AppPathGuardian>();
  guard->appPath_ = NSBundle::mainBundle()->bundlePath();
  guard->fm_ = NSFileManager::defaultManager();
  AppPathGuardian* raw = guard.get();
  guard->pathCheckTimer_ = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      kCheckInterval, guard, [raw](NSTimer& timer) { raw->checkPath(&timer); }, nullptr, true);
  guard->pathCheckTimer_->fire();
  return guard;
}

AppPathGuardian::~AppPathGuardian() {
  if (pathCheckTimer_) pathCheckTimer_->invalidate();
}

void AppPathGuardian::checkPath(NSTimer*) {
  if (fm_->fileExistsAtPath(appPath_)) return;
  NSLog("Pellum was moved and thus had to quit.");
  NSApplication::sharedApplication()->terminate(this);
}

}  // namespace pellum
