// The agent: watches the mouse buttons and turns a long, motionless primary press into a
// secondary click.

#include "CommandLine.h"
#include "agent/shell/AgentClasses.h"
#include "framework/NSApplication.h"
#include "platform/Process.h"
#include "platform/linux/Desktop.h"
#include "shared/SettingsDomain.h"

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
  // One agent per display and session, however it was started, whichever bus it is on: a second
  // one would post every click twice. It claims a selection of the screen, and its name on the
  // session bus, or its lock file without one.
  int status = 0;
  // A status request and a must-update request may be answered twice; a quit request not.
  auto desktop = lnx::Desktop::forAgent(
      program.name,
      {"_PELLUM_AGENT_S",
       settings::kAgentBusName,
       "pellum-agent.lock",
       {settings::kAreYouRunningNotification, settings::kMustUpdatePrefsNotification}},
      settings::kDomain, &status);
  if (!desktop) return status;
  ProcessScope scope(desktop->process());
  registerAgentClasses();
  status = NSApplicationMain(argc, const_cast<const char**>(argv));
  desktop->process().tearDown();
  return status;
}
