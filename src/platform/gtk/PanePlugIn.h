#pragma once

// A preference pane bundle's plug-in, Contents/MacOS/<CFBundleExecutable>: a shared object with
// the pane's own classes and one entry point, PellumRegisterPaneClasses, which registers them
// with the host's class registry. Everything else it uses is the host's, so that a process has
// one registry and one current process.

#include <string>

namespace pellum::gtk {

// What a pane's plug-in exports.
inline constexpr const char* kPanePlugInEntryPoint = "PellumRegisterPaneClasses";

// The pane bundle installed with this program: ../lib/pellum/Pellum.prefPane beside it, or
// ../Pellum.prefPane as the build lays it out.
std::string installedPanePath();

// Opens the bundle's plug-in and lets it register its classes; the reason in error when it
// cannot. The plug-in stays loaded for as long as the program runs.
bool loadPanePlugIn(const std::string& bundlePath, std::string* error);

}  // namespace pellum::gtk
