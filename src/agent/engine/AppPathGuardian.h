#pragma once

#include <memory>
#include <string>

#include "framework/NSFileManager.h"
#include "framework/NSTimer.h"

namespace pellum {

// Ends the agent when its own bundle is no longer where it started from, as when the user
// moves, renames or deletes the preferences bundle that carries it.
class AppPathGuardian : public NSObject {
 public:
  static constexpr double kCheckInterval = 8.0;

  // Creates the guard and starts it: the first check runs before this returns.
  static std::shared_ptr<AppPathGuardian> init();
  ~AppPathGuardian() override;

  void checkPath(NSTimer* timer);
  const std::string& appPath() const { return appPath_; }

 private:
  std::string appPath_;
  std::shared_ptr<NSTimer> pathCheckTimer_;
  std::shared_ptr<NSFileManager> fm_;
};

}  // namespace pellum
