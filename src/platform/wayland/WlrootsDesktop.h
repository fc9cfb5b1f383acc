#pragma once

// The agent's desktop on a wlroots compositor: what lnx::Desktop is on X11, made of the Wayland
// backends. In this order: the GLib run loop and the system log; the claim (on the session bus,
// or the lock file: there is no X selection); sway's IPC; the pointer's locator; the press
// holder, forked before any other thread has work to do; the devices' state; posting through
// the holder; the screens, the frontmost application, the sounds; the session bus; AT-SPI in
// window coordinates; then the process, the login session and the signals.
//
// Answers null when the agent is to leave at once, with *status and one line in the log: 0 when
// another agent holds the claim; 1 when sway's IPC, the compositor's layer shell or the holder's
// access is missing (that line says how to grant it).

#include <memory>
#include <string>

#include "platform/Process.h"
#include "platform/Services.h"
#include "platform/linux/Desktop.h"

namespace pellum::lnx {
class AtSpiAccessibility;
class DBusNotifications;
class GLibRunLoopDriver;
class LogindSession;
class SessionClaim;
class SystemLog;
}  // namespace pellum::lnx

namespace pellum::wl {

class EvdevHolder;
class EvdevInputState;
class EvdevKeyboardService;
class HolderEventPosting;
class SwayAccessibility;
class SwayIpc;
class SwayScreenService;
class SwayWorkspaceService;
class WaylandFeedback;
class WaylandMouseService;
class WaylandPointerLocator;

class WlrootsDesktop {
 public:
  static std::unique_ptr<WlrootsDesktop> forAgent(const std::string& program,
                                                  const lnx::Desktop::Claim& claim,
                                                  const std::string& applicationId, int* status);
  ~WlrootsDesktop();
  WlrootsDesktop(const WlrootsDesktop&) = delete;
  WlrootsDesktop& operator=(const WlrootsDesktop&) = delete;

  Process& process() { return *process_; }
  const Services& services() const { return services_; }

 private:
  explicit WlrootsDesktop(const std::string& program);

  std::unique_ptr<lnx::GLibRunLoopDriver> runLoop_;
  std::unique_ptr<lnx::SystemLog> log_;
  std::unique_ptr<lnx::SessionClaim> claim_;
  std::unique_ptr<SwayIpc> ipc_;
  std::unique_ptr<WaylandPointerLocator> locator_;
  std::unique_ptr<EvdevHolder> holder_;
  std::unique_ptr<EvdevInputState> state_;
  std::unique_ptr<WaylandMouseService> mouse_;
  std::unique_ptr<EvdevKeyboardService> keyboard_;
  std::unique_ptr<HolderEventPosting> posting_;
  std::unique_ptr<SwayScreenService> screens_;
  std::unique_ptr<SwayWorkspaceService> workspace_;
  std::unique_ptr<WaylandFeedback> feedback_;
  std::unique_ptr<lnx::DBusNotifications> distributed_;
  std::unique_ptr<SwayAccessibility> accessibility_;
  Services services_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<lnx::LogindSession> loginSession_;
};

}  // namespace pellum::wl
