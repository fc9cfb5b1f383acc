// The agent: watches the mouse buttons and turns a long, motionless primary press into a
// secondary click.

#include <csignal>
#include <cstdio>
#include <string>

#include "CommandLine.h"
#include "agent/shell/AgentClasses.h"
#include "framework/NSApplication.h"
#include "framework/NSWorkspace.h"
#include "platform/Process.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/DesktopFeedback.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/LogindSession.h"
#include "platform/linux/SessionClaim.h"
#include "platform/linux/SystemLog.h"
#include "platform/linux/X11EventPosting.h"
#include "platform/linux/X11KeyboardService.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11ReleaseWatcher.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"
#include "platform/linux/X11WorkspaceService.h"
#include "shared/SettingsDomain.h"

namespace {
// The agent's claim to its display and session: a selection of the screen, and its name on the
// session bus, or its lock file without one.
constexpr const char* kSelectionPrefix = "_PELLUM_AGENT_S";
constexpr const char* kSessionName = pellum::settings::kAgentBusName;
constexpr const char* kLockFile = "pellum-agent.lock";
}  // namespace

int main(int argc, char** argv) {
  using namespace pellum;
  const cli::Program program{
      .name = "Pellum_bg",
      .usage = "[--help] [--version]",
      .help =
          "Turns a long, motionless press of the primary button into a secondary click.\n"
          "It is started and stopped by pellum-preferences and shows no window."};
  cli::Arguments arguments;
  if (auto status = cli::parseArguments(program, argc, argv, &arguments)) return *status;
  if (!cli::checkX11Session(program.name)) return 1;
  lnx::GLibRunLoopDriver runLoop;
  lnx::SystemLog log("Pellum_bg");
  // One agent per display and session, however it was started, whichever bus it is on: a second
  // one would post every click twice. Claimed before anything else touches the display, so a
  // second agent does nothing at all.
  lnx::SessionClaim::Outcome claimed = lnx::SessionClaim::Outcome::none;
  std::string claimedBy;
  auto claim =
      lnx::SessionClaim::claim(kSelectionPrefix, kSessionName, kLockFile, &claimed, &claimedBy);
  if (claimed == lnx::SessionClaim::Outcome::taken) {
    log.log("Pellum already runs for this session (it holds " + claimedBy + "); this one leaves");
    return 0;
  }
  if (claimed == lnx::SessionClaim::Outcome::none) {
    log.log("Cannot make sure that Pellum runs only once in this session: " + claimedBy);
  }
  // Without the X server there is nothing to watch: say so on one line and leave.
  auto x11 = lnx::X11Session::open("Pellum_bg", &log);
  if (!x11) return 1;
  // Forked before any other thread has work to do; it outlives the services that report to it.
  auto watcher = lnx::X11ReleaseWatcher::start(x11->displayName(), &log);
  lnx::X11MouseService mouse(*x11);
  lnx::X11KeyboardService keyboard(*x11);
  lnx::X11EventPosting posting(*x11);
  mouse.setReleaseWatcher(watcher.get());
  posting.setReleaseWatcher(watcher.get());
  lnx::X11ScreenService screens(*x11);
  lnx::X11WorkspaceService workspace(*x11);
  lnx::DesktopFeedback feedback(*x11, screens, &log, settings::kDomain);
  // The pane's control channel; without a session bus the agent goes on alone.
  lnx::DBusNotifications distributed;
  // Without the server the process exits at once, with no teardown: it still ends as an
  // application, so that a shown window hears that it goes.
  x11->setConnectionLostHandler([&distributed] {
    NSApplication::sharedApplication()->terminate(nullptr);
    distributed.flush();
  });
  // The element under the pointer, through AT-SPI, asked of the application whose window is
  // there; off until the session's accessibility is.
  lnx::AtSpiAccessibility accessibility(runLoop, &screens.ewmh());
  Services services;
  services.runLoop = &runLoop;
  services.mouse = &mouse;
  services.keyboard = &keyboard;
  services.eventPosting = &posting;
  services.log = &log;
  services.screens = &screens;
  services.workspace = &workspace;
  services.feedback = &feedback;
  services.distributed = &distributed;
  services.accessibility = &accessibility;
  Process process("Pellum_bg", services);
  ProcessScope scope(process);
  // Fast user switching, where logind runs.
  lnx::LogindSession session(
      [](bool active) { NSWorkspace::sharedWorkspace()->sessionActiveChanged(active); });

  // SIGTERM, SIGINT and SIGHUP end the agent as a quit request does, so that every teardown runs
  // and the will-terminate message goes out.
  lnx::GLibRunLoopDriver::terminateApplicationOnSignals();
  // Every other way out that can be caught still lets go of the synthetic buttons.
  posting.guardProcessExit();

  registerAgentClasses();
  int status = NSApplicationMain(argc, const_cast<const char**>(argv));
  process.tearDown();
  return status;
}
