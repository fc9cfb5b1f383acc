#pragma once

// The real desktop of one program: its backends, made in the order they need each other, and the
// program's one Process, which gets them as its Services. A program's main makes one, makes its
// process current and runs; nothing else chooses backends (the simulated desktop is the other
// way of making them, for tests and transcripts).
//
// What the desktop reports goes to the process through the contract's reports: SIGTERM, SIGINT
// and SIGHUP and the loss of the X server ask it to end (TerminationRequested), the login
// session's changes reach its workspace (SessionActiveChanged).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Services.h"

namespace pellum::lnx {

class AtSpiAccessibility;
class DBusNotifications;
class DesktopFeedback;
class GLibRunLoopDriver;
class LogindSession;
class SessionClaim;
class SystemLog;
class X11EventPosting;
class X11KeyboardService;
class X11MouseService;
class X11ReleaseWatcher;
class X11ScreenService;
class X11Session;
class X11WindowPicker;
class X11WorkspaceService;

class Desktop {
 public:
  // How the agent makes sure that it is the only one in the session (SessionClaim::claim).
  struct Claim {
    std::string selectionPrefix;
    std::string busName;
    std::string lockFile;
    // Requests that may be answered again without harm (DBusNotifications::deliverAfterMoves).
    std::vector<std::string> repeatable;
  };
  // The agent's desktop, in this order: the GLib run loop and the system log; the claim (its
  // display's selection, its name on the session bus, which the bus's connection holds), before
  // anything else touches the display, so that a second agent does nothing at all; the X server
  // (the buttons, the keys, posting, the screens, the frontmost application, the flash, the ring
  // and the sounds) with the press holder, a program of its own that releases what posting holds
  // however the agent ends; AT-SPI, asked of the application whose window is under the pointer;
  // then the process, the login session, the signals, and the hand-on of a held press when the
  // agent leaves cleanly. Answers null when the program is to leave at once, with *status what
  // it leaves with: 0 when another agent holds the claim, 1 without the X server; either is said
  // in the log or on standard error.
  // applicationId names the agent to the sound server (its settings domain).
  static std::unique_ptr<Desktop> forAgent(const std::string& program, const Claim& claim,
                                           const std::string& applicationId, int* status);

  // What a window's toolkit brings to its desktop.
  struct Toolkit {
    WorkspaceService* workspace = nullptr;
    ScriptService* script = nullptr;
    // Set where the toolkit shows its windows on an X server: the user picks a window there,
    // among the others, which this tells apart. Unset, a pick answers that it cannot be made.
    std::function<bool(unsigned long window)> isOwnWindow;
  };
  // A settings window's desktop: the GLib run loop, the system log, the session bus and AT-SPI,
  // the toolkit's workspace and scripts, the X server where the toolkit uses one (for picking a
  // window, and for releasing what a killed agent left pressed); then the process and the
  // signals. The toolkit's services must outlive it.
  static std::unique_ptr<Desktop> forWindow(const std::string& program, const Toolkit& toolkit);

  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The program's process, with the services below.
  Process& process() { return *process_; }
  const Services& services() const { return services_; }

  // The notifications postedByIt are heard only from the owner of busName on the session bus,
  // and goneNotification is delivered in the process, as if it had been posted, each time that
  // owner goes: for a peer that holds a name for as long as it runs and may be killed without a
  // word (DBusNotifications::trustOnlyOwner).
  void trustOnlyOwnerOf(const std::string& busName, std::vector<std::string> postedByIt,
                        const std::string& goneNotification);

 private:
  explicit Desktop(const std::string& program);

  std::unique_ptr<GLibRunLoopDriver> runLoop_;
  std::unique_ptr<SystemLog> log_;
  std::unique_ptr<SessionClaim> claim_;
  std::unique_ptr<X11Session> x11_;
  std::unique_ptr<X11ReleaseWatcher> releaseWatcher_;
  std::unique_ptr<X11MouseService> mouse_;
  std::unique_ptr<X11KeyboardService> keyboard_;
  std::unique_ptr<X11EventPosting> posting_;
  std::unique_ptr<X11ScreenService> screens_;
  std::unique_ptr<X11WorkspaceService> workspace_;
  std::unique_ptr<DesktopFeedback> feedback_;
  std::unique_ptr<DBusNotifications> distributed_;
  std::unique_ptr<AtSpiAccessibility> accessibility_;
  std::unique_ptr<X11WindowPicker> picker_;
  Services services_;
  // Made last and gone first, so that its teardown runs while every service is still there.
  std::unique_ptr<Process> process_;
  std::unique_ptr<LogindSession> loginSession_;
};

}  // namespace pellum::lnx
