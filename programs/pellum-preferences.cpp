// The preferences host: loads a preference pane bundle and its plug-in, and shows the pane in a
// window of its own on GTK 3, with the desktop's run loop, bus, workspace and accessibility.

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "framework/NSApplication.h"
#include "framework/NSBundle.h"
#include "framework/NSControl.h"
#include "framework/NSNib.h"
#include "framework/NSPreferencePane.h"
#include "framework/NSWindow.h"
#include "framework/PreferencesHost.h"
#include "platform/Process.h"
#include "platform/gtk/AccessibilitySettings.h"
#include "platform/gtk/GtkToolkit.h"
#include "platform/gtk/HostWorkspace.h"
#include "platform/gtk/SingleWindow.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/BusNameWatch.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/SystemLog.h"
#include "platform/linux/X11EventPosting.h"
#include "platform/linux/X11Session.h"
#include "platform/linux/X11WindowPicker.h"
#include "shared/SettingsDomain.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "pellum-preferences";
// Its name on the session bus, which keeps one window per session.
constexpr const char* kApplicationId = "org.pellum.Preferences";
// What a pane's plug-in exports: it registers the plug-in's classes with the host's registry.
constexpr const char* kEntryPoint = "PellumRegisterPaneClasses";

// The pane bundle installed with this program.
std::string defaultPanePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path dir = exe.parent_path();
  for (const char* relative : {"../lib/pellum/Pellum.prefPane", "../Pellum.prefPane"}) {
    fs::path candidate = (dir / relative).lexically_normal();
    if (fs::is_directory(candidate, ec)) return candidate.string();
  }
  return (dir / "../lib/pellum/Pellum.prefPane").lexically_normal().string();
}

// Opens the bundle's plug-in and lets it register its classes; the reason in error when it
// cannot. The plug-in stays loaded for as long as the program runs.
bool loadPlugIn(const std::string& path, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    *error = "no such bundle";
    return false;
  }
  auto bundle = pellum::NSBundle::bundleWithPath(path);
  if (!bundle || bundle->infoDictionary().asDictionary() == nullptr ||
      bundle->infoDictionary().asDictionary()->empty()) {
    *error = "no readable Contents/Info.plist";
    return false;
  }
  if (!bundle->objectForInfoDictionaryKey("CFBundleExecutable").stringValue()) {
    *error = "no CFBundleExecutable in its Info.plist";
    return false;
  }
  std::string executable = bundle->executablePath();
  if (!fs::exists(executable, ec)) {
    *error = "no plug-in at " + executable;
    return false;
  }
  void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load its plug-in: " + std::string(why != nullptr ? why : "unknown error");
    return false;
  }
  auto* registerClasses = reinterpret_cast<void (*)()>(dlsym(handle, kEntryPoint));
  if (registerClasses == nullptr) {
    *error = "its plug-in " + executable + " has no " + kEntryPoint;
    dlclose(handle);
    return false;
  }
  registerClasses();
  return true;
}

void reportFailure(const std::string& path, const std::string& why, bool dialog) {
  std::fprintf(stderr, "%s: cannot load the pane %s: %s\n", kProgram, path.c_str(), why.c_str());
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

int main(int argc, char** argv) {
  using namespace pellum;
  const cli::Program program{
      .name = kProgram,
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
  bool dialog = !arguments.has("--no-dialog");
  std::string path = arguments.operands().empty()
                         ? defaultPanePath()
                         : fs::absolute(arguments.operands()[0]).lexically_normal().string();
  // The user's language for the texts, the C locale for numbers: settings files and the delay
  // field read and write 1.5 whatever the language.
  gtk_disable_setlocale();
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  int gtkArgc = 1;
  char** gtkArgv = argv;
  bool display = gtk_init_check(&gtkArgc, &gtkArgv);
  if (!display) {
    std::fprintf(stderr, "%s: cannot open the display %s\n", kProgram,
                 g_getenv("DISPLAY") != nullptr ? g_getenv("DISPLAY") : "(DISPLAY is not set)");
  }

  lnx::GLibRunLoopDriver runLoop;
  lnx::SystemLog log(kProgram);
  lnx::DBusNotifications distributed;
  lnx::AtSpiAccessibility accessibility(runLoop);
  std::error_code ec;
  gtk::HostWorkspace workspace(
      NSBundle::bundlePathForExecutable(fs::read_symlink("/proc/self/exe", ec).string()));
  // The platform's own dialogs speak the pane's language, from its string table.
  gtk::AccessibilitySettings script([path](const std::string& text) {
    auto bundle = NSBundle::bundleWithPath(path);
    return bundle ? bundle->localizedStringForKeyValueTable(text, text, "uiConstants") : text;
  });
  Services services;
  services.runLoop = &runLoop;
  services.log = &log;
  services.distributed = &distributed;
  services.accessibility = &accessibility;
  services.workspace = &workspace;
  services.script = &script;
  // Picking a window needs the X server; without one the pick answers that it cannot.
  std::unique_ptr<lnx::X11Session> x11;
  if (display && gtk::HostWorkspace::displayIsX11()) {
    x11 = lnx::X11Session::open(kProgram, &log);
  }
  std::unique_ptr<lnx::X11WindowPicker> picker;
  // The window posts nothing; it releases what a killed agent left pressed.
  std::unique_ptr<lnx::X11EventPosting> posting;
  if (x11) {
    picker = std::make_unique<lnx::X11WindowPicker>(*x11, &gtk::HostWorkspace::isOwnWindow);
    services.windowPicker = picker.get();
    posting = std::make_unique<lnx::X11EventPosting>(*x11);
    services.eventPosting = posting.get();
  }
  Process process(kProgram, services);
  ProcessScope scope(process);
  // An agent that is killed or crashes says nothing; its name on the bus goes with it, and the
  // window hears that as the will-terminate message, so its button never says Stop for an agent
  // that is gone.
  lnx::BusNameWatch agentWatch(process, settings::kAgentBusName,
                               settings::kWillTerminateNotification);
  lnx::GLibRunLoopDriver::terminateApplicationOnSignals();

  registerControlClasses();
  NSPreferencePane::registerClass();
  if (display) NSNib::setToolkit(std::make_shared<gtk::GtkToolkit>());

  std::string error;
  std::shared_ptr<PreferencesHost> host;
  if (loadPlugIn(path, &error)) {
    std::string reason;
    host = PreferencesHost::hostPaneAtPath(path, &reason);
    // The host's reasons begin with the path.
    if (!host) error = reason.rfind(path + ": ", 0) == 0 ? reason.substr(path.size() + 2) : reason;
  }
  if (!host) {
    reportFailure(path, error, dialog && display);
    process.tearDown();
    return 1;
  }
  if (!display) {
    process.tearDown();
    return 1;
  }
  gtk::SingleWindow single(kApplicationId);
  if (single.handedOver()) {
    std::fprintf(stderr, "%s: the window is open already, and was brought to the front\n",
                 kProgram);
    process.tearDown();
    return 0;
  }
  process.setShared(host);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  auto peer = std::make_shared<gtk::WindowPeer>(*host->window(), GTK_WINDOW(window));
  // Closing the window deselects the pane and ends the program.
  peer->setOnClose([] { NSApplication::sharedApplication()->terminate(nullptr); });
  host->window()->setPeer(peer);
  single.setWindow(GTK_WINDOW(window));

  host->select();
  NSApplication::sharedApplication()->run();
  host->unselect();
  process.tearDown();
  return 0;
}
