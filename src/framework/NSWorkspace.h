#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/NSNotificationCenter.h"
#include "framework/NSObject.h"
#include "platform/PlistValue.h"
#include "platform/Services.h"

namespace pellum {

inline constexpr const char* NSWorkspaceSessionDidBecomeActiveNotification =
    "NSWorkspaceSessionDidBecomeActiveNotification";
inline constexpr const char* NSWorkspaceSessionDidResignActiveNotification =
    "NSWorkspaceSessionDidResignActiveNotification";

class NSWorkspace : public NSObject {
 public:
  static std::shared_ptr<NSWorkspace> sharedWorkspace();

  // The frontmost application: "NSApplicationName" (on X11 the WM_CLASS class of the active
  // window) and "NSApplicationPath"; an empty dictionary when there is none.
  PlistValue::Dictionary activeApplication() const;
  // Opens a file as the desktop would; see WorkspaceService::openFile, which gets the program
  // of an X.app bundle from its Info.plist. Answers whether it started.
  bool openFile(const std::string& path) const;
  // The workspace's own centre, where the session notifications arrive.
  const std::shared_ptr<NSNotificationCenter>& notificationCenter() const { return center_; }
  // Lets the user click a window to name its application (WindowPickerService); handler runs
  // once when the pick ends. Without a picker it answers unavailable at once.
  void pickApplicationWindow(std::function<void(const WindowPick&)> handler) const;
  // Ends a pick under way as cancelled.
  void cancelApplicationWindowPick() const;
  // Posts the session notification: the user's session was switched in (true) or out.
  void sessionActiveChanged(bool active);

 private:
  std::shared_ptr<NSNotificationCenter> center_ = std::make_shared<NSNotificationCenter>();
};

}  // namespace pellum
