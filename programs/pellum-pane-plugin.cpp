// The pane's plug-in, Pellum.prefPane/Contents/MacOS/Pellum. It holds the pane's own classes
// only: the platform is the host's, so there is one class registry and one current process.

#include "pane/PaneClasses.h"

// Called by the host right after it has opened the plug-in.
extern "C" __attribute__((visibility("default"))) void PellumRegisterPaneClasses() {
  pellum::registerPaneClasses();
}
