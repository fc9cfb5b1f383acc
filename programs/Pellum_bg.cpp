// The agent: watches the mouse buttons and turns a long, motionless primary press into a
// secondary click.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CommandLine.h"
#include "agent/shell/AgentClasses.h"
#include "framework/NSApplication.h"
#include "platform/Process.h"
#include "platform/linux/Desktop.h"
#include "platform/linux/X11ReleaseWatcher.h"
#include "platform/wayland/EvdevHolder.h"
#include "platform/wayland/WaylandSession.h"
#include "platform/wayland/WlrootsDesktop.h"
#include "shared/SettingsDomain.h"

int main(int argc, char** argv) {
  using namespace pellum;
  // The agent's press holder, which the agent starts with this program: before anything else,
  // so that it holds nothing of the agent's.
  if (argc == 3 && std::string_view(argv[1]) == "--watch") {
    return lnx::X11ReleaseWatcher::runHolder(argv[2]);
  }
  if (argc == 2 && std::string_view(argv[1]) == wl::EvdevHolder::kOption) {
    return wl::EvdevHolder::runHolder();
  }
  const cli::Program program{
      .name = "Pellum_bg",
      .usage = "[--help] [--version]",
      .help =
          "Turns a long, motionless press of the primary button into a secondary click.\n"
          "It is started and stopped by pellum-preferences and shows no window."};
  cli::Arguments arguments;
  if (auto status = cli::parseArguments(program, argc, argv, &arguments)) return *status;
  // Runs the agent on a desktop once its process is made.
  auto run = [&](Process& process) {
    ProcessScope scope(process);
    registerAgentClasses();
    int status = NSApplicationMain(argc, const_cast<const char**>(argv));
    process.tearDown();
    return status;
  };
  // One agent per display and session, however it was started, whichever bus it is on: a second
  // one would post every click twice. It claims a selection of the screen, and its name on the
  // session bus, or its lock file without one. A status request and a must-update request may
  // be answered twice; a quit request not.
  const lnx::Desktop::Claim claim{
      "_PELLUM_AGENT_S",
      settings::kAgentBusName,
      "pellum-agent.lock",
      {settings::kAreYouRunningNotification, settings::kMustUpdatePrefsNotification}};
  int status = 0;
  // A Wayland session without X11: a wlroots desktop has its own backends; on the others the
  // agent says what it lacks there.
  if (const char* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0') {
    wl::WaylandDesktop kind = wl::waylandDesktopFromEnvironment();
    if (kind == wl::WaylandDesktop::wlroots) {
      auto desktop = wl::WlrootsDesktop::forAgent(program.name, claim, settings::kDomain, &status);
      return desktop ? run(desktop->process()) : status;
    }
    std::string missing = wl::whatIsMissingOn(kind);
    if (!missing.empty()) {
      std::fprintf(stderr, "%s: %s\n", program.name, missing.c_str());
      return 1;
    }
  }
  if (!cli::checkX11Session(program.name)) return 1;
  auto desktop = lnx::Desktop::forAgent(program.name, claim, settings::kDomain, &status);
  if (!desktop) return status;
  return run(desktop->process());
}
