/*
 * Runs the preferences window from loading the pane to the exit status. The plug-in is loaded
 * first and then the host makes the pane, so a failure of either is reported even without a
 * display. If no other program shows the window already, the host's window gets a GTK peer, the
 * pane is selected and the application's loop runs until it is told to terminate. Each way out
 * tears the process down first.
 */
#include "platform/gtk/HostWindow.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "framework/NSApplication.h"
#include "framework/NSControl.h"
#include "framework/NSNib.h"
#include "framework/NSPreferencePane.h"
#include "framework/NSWindow.h"
#include "framework/PreferencesHost.h"
#include "platform/gtk/GtkToolkit.h"
#include "platform/gtk/PanePlugIn.h"
#include "platform/gtk/PreferencesDesktop.h"
#include "platform/gtk/SingleWindow.h"

namespace pellum::gtk {

namespace {
// Writes to standard error in any case, and with dialog set also blocks in a message box.
// gtk_dialog_run brings its own loop, so this works before the application runs.
void reportFailure(const HostWindowOptions& options, const std::string& path,
                   const std::string& why, bool dialog) {
  std::fprintf(stderr, "%s: cannot load the pane %s: %s\n", options.program.c_str(), path.c_str(),
               why.c_str());
  if (!dialog) return;
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                             "The preference pane cannot be loaded");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s\n\n%s", path.c_str(),
                                           why.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Preferences");
  // With no window of ours to stand on it, where the user looks.
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}
}  // namespace

int showPaneWindow(PreferencesDesktop& desktop, const std::string& panePath,
                   const HostWindowOptions& options) {
  Process& process = desktop.process();
  bool display = desktop.hasDisplay();
  registerControlClasses();
  NSPreferencePane::registerClass();
  if (display) NSNib::setToolkit(std::make_shared<GtkToolkit>());

  std::string error;
  std::shared_ptr<PreferencesHost> host;
  if (loadPanePlugIn(panePath, &error)) {
    std::string reason;
    host = PreferencesHost::hostPaneAtPath(panePath, &reason);
    // The host's reasons begin with the path.
    if (!host) {
      // reportFailure prints the path itself, so a leading "path: " is cut off, the 2 being the
      // colon and blank: "/a/P.prefPane: no nib" leaves "no nib".
      error = reason.rfind(panePath + ": ", 0) == 0 ? reason.substr(panePath.size() + 2) : reason;
    }
  }
  if (!host) {
    reportFailure(options, panePath, error, options.dialog && display);
    process.tearDown();
    return 1;
  }
  // Nothing is printed here: startGtk has already said that the display cannot be opened.
  if (!display) {
    process.tearDown();
    return 1;
  }
  SingleWindow single(options.applicationId.c_str());
  if (single.handedOver()) {
    std::fprintf(stderr, "%s: the window is open already, and was brought to the front\n",
                 options.program.c_str());
    process.tearDown();
    return 0;
  }
  process.setShared(host);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  auto peer = std::make_shared<WindowPeer>(*host->window(), GTK_WINDOW(window));
  // Closing the window deselects the pane and ends the program.
  peer->setOnClose([] { NSApplication::sharedApplication()->terminate(nullptr); });
  // The peer is in place before select, so what the pane does to its window on selection has a
  // widget to show it.
  host->window()->setPeer(peer);
  single.setWindow(GTK_WINDOW(window));

  host->select();
  if (!options.notice.empty()) {
    GtkWidget* notice =
        gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", options.notice.c_str());
    gtk_window_set_title(GTK_WINDOW(notice), "Preferences");
    // The notice does not block: the loop started below serves it, and any response, closing it
    // included, destroys it.
    g_signal_connect(notice, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(notice);
  }
  NSApplication::sharedApplication()->run();
  // Reached once the loop has ended; the pane is unselected while the process is still up.
  host->unselect();
  process.tearDown();
  return 0;
}

}  // namespace pellum::gtk
