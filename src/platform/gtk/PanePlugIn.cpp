/*
 * Finds the installed pane bundle and brings its plug-in into the process. Loading checks the
 * bundle step by step, from directory to Info.plist to executable, so that error names the first
 * thing that is missing, and only then opens the library and calls its entry point.
 */
#include "platform/gtk/PanePlugIn.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "framework/NSBundle.h"

namespace pellum::gtk {

namespace fs = std::filesystem;

std::string installedPanePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path dir = exe.parent_path();
  for (const char* relative : {"../lib/pellum/Pellum.prefPane", "../Pellum.prefPane"}) {
    // From /usr/bin/prog the first candidate becomes /usr/lib/pellum/Pellum.prefPane.
    fs::path candidate = (dir / relative).lexically_normal();
    if (fs::is_directory(candidate, ec)) return candidate.string();
  }
  // With neither directory present the installed location is still returned, so a later load
  // failure can name it.
  return (dir / "../lib/pellum/Pellum.prefPane").lexically_normal().string();
}

bool loadPanePlugIn(const std::string& bundlePath, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(bundlePath, ec)) {
    *error = "no such bundle";
    return false;
  }
  auto bundle = NSBundle::bundleWithPath(bundlePath);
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
  // RTLD_NOW makes an unresolved symbol fail here, with a reason, rather than at some later call.
  void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load its plug-in: " + std::string(why != nullptr ? why : "unknown error");
    return false;
  }
  auto* registerClasses = reinterpret_cast<void (*)()>(dlsym(handle, kPanePlugInEntryPoint));
  if (registerClasses == nullptr) {
    *error = "its plug-in " + executable + " has no " + kPanePlugInEntryPoint;
    dlclose(handle);
    return false;
  }
  // The handle is left open from here on, since the registered classes have their code in the
  // plug-in.
  registerClasses();
  return true;
}

}  // namespace pellum::gtk
