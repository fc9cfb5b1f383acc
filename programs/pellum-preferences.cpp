// The preferences host: loads a preference pane bundle and its plug-in, and shows the pane in a
// window of its own on GTK 3, with the desktop's run loop, bus, workspace and accessibility.

#include <filesystem>
#include <string>

#include "CommandLine.h"
#include "platform/Process.h"
#include "platform/gtk/HostWindow.h"
#include "platform/gtk/PanePlugIn.h"
#include "platform/gtk/PreferencesDesktop.h"
#include "platform/wayland/EvdevHolder.h"
#include "platform/wayland/WaylandSession.h"
#include "shared/SettingsDomain.h"

int main(int argc, char** argv) {
  using namespace pellum;
  const cli::Program program{
      .name = "pellum-preferences",
      .usage = "[--no-dialog] [PANE]",
      .help =
          "\n"
          "Shows Pellum's settings window. Run it without PANE: it shows the installed\n"
          "Pellum pane, from ../lib/pellum/Pellum.prefPane beside this program.\n\n"
          "  PANE         the folder of another pane bundle to show instead, such as\n"
          "               build/default/Pellum.prefPane of a source tree\n"
          "  --no-dialog  report a pane that cannot be loaded on standard error only\n"
          "  --help       show this help and exit\n"
          "  --version    show the version and exit",
      .options = {{"--no-dialog"}},
      .maxOperands = 1,
      .extraOperand = "one pane at a time"};
  cli::Arguments arguments;
  if (auto status = cli::parseArguments(program, argc, argv, &arguments)) return *status;
  std::string pane =
      arguments.operands().empty()
          ? gtk::installedPanePath()
          : std::filesystem::absolute(arguments.operands()[0]).lexically_normal().string();
  // What the agent says is heard only from the owner of its name. An agent that is killed or
  // crashes says nothing; its name on the bus goes with it, and the window hears that as the
  // will-terminate message, so its button never says Stop for an agent that is gone.
  gtk::PreferencesDesktop desktop(
      program.name, argv, pane,
      {settings::kAgentBusName,
       {settings::kIsRunningNotification, settings::kWillTerminateNotification},
       settings::kWillTerminateNotification});
  ProcessScope scope(desktop.process());
  // On Wayland the press holder reads the mice below the compositor, which this user may not be
  // allowed to: the window says how to allow it.
  std::string notice;
  if (wl::waylandDesktopFromEnvironment() != wl::WaylandDesktop::none && !wl::holderHasAccess()) {
    notice = wl::EvdevHolder::accessHint();
  }
  // Its name on the session bus keeps one window per session.
  return gtk::showPaneWindow(
      desktop, pane,
      {program.name, "org.pellum.Preferences", !arguments.has("--no-dialog"), notice});
}
