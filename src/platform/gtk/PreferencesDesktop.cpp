/*
 * Starts GTK and assembles the desktop services for the preferences window: the workspace, the
 * lookup of script texts in the pane's bundle and, on X11, the test for our own windows.
 */
#include "platform/gtk/PreferencesDesktop.h"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>

#include "framework/NSBundle.h"
#include "platform/BundleLayout.h"

namespace pellum::gtk {

namespace {
bool startGtk(const std::string& program, char** argv) {
  // GTK would otherwise set the locale itself during init and undo the next two lines. LC_NUMERIC
  // goes back to C after LC_ALL, so C functions read and write 1.5 and not 1,5.
  gtk_disable_setlocale();
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  // A count of 1 shows GTK only the program name, so the other arguments are left alone.
  int gtkArgc = 1;
  char** gtkArgv = argv;
  bool display = gtk_init_check(&gtkArgc, &gtkArgv);
  if (!display) {
    std::fprintf(stderr, "%s: cannot open the display %s\n", program.c_str(),
                 g_getenv("DISPLAY") != nullptr ? g_getenv("DISPLAY") : "(DISPLAY is not set)");
  }
  return display;
}
}  // namespace

PreferencesDesktop::PreferencesDesktop(const std::string& program, char** argv,
                                       const std::string& panePath, const Agent& agent)
    : display_(startGtk(program, argv)),
      workspace_(bundlePathOfThisProgram()),
      script_([panePath](const std::string& text) {
        auto bundle = NSBundle::bundleWithPath(panePath);
        // The text is its own key and fallback.
        return bundle ? bundle->localizedStringForKeyValueTable(text, text, "uiConstants") : text;
      }) {
  lnx::Desktop::Toolkit toolkit;
  toolkit.workspace = &workspace_;
  toolkit.script = &script_;
  // Picking a window needs the X server.
  if (display_ && HostWorkspace::displayIsX11()) toolkit.isOwnWindow = &HostWorkspace::isOwnWindow;
  desktop_ = lnx::Desktop::forWindow(program, toolkit);
  desktop_->trustOnlyOwnerOf(agent.busName, agent.notifications, agent.goneNotification);
}

}  // namespace pellum::gtk
