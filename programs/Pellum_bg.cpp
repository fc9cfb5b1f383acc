// The agent: watches the mouse buttons and turns a long, motionless primary press into a
// secondary click.

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "agent/shell/AgentClasses.h"
#include "platform/NSApplication.h"
#include "platform/Process.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/SystemLog.h"

namespace {
gboolean terminateOnSignal(gpointer) {
  pellum::NSApplication::sharedApplication()->terminate(nullptr);
  return G_SOURCE_CONTINUE;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace pellum;
  lnx::GLibRunLoopDriver runLoop;
  lnx::SystemLog log("Pellum_bg");
  Services services;
  services.runLoop = &runLoop;
  services.log = &log;
  Process process("Pellum_bg", services);
  ProcessScope scope(process);

  // SIGTERM and SIGINT end the agent as a quit request does, so that every teardown runs.
  g_unix_signal_add(SIGTERM, terminateOnSignal, nullptr);
  g_unix_signal_add(SIGINT, terminateOnSignal, nullptr);

  registerAgentClasses();
  int status = NSApplicationMain(argc, const_cast<const char**>(argv));
  process.tearDown();
  return status;
}
