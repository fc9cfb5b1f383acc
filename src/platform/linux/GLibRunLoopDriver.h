#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <utility>

#include "platform/Services.h"

namespace pellum::lnx {

// Runs the process's run loop on the GLib main context: one source woken by a timerfd armed for
// the earliest entry that is not silent (a ready time where there is no timerfd), and the
// monotonic clock. Silent entries (a resting timer's fires) never wake the process; those that
// have come due run at its next wake-up.
class GLibRunLoopDriver : public RunLoopDriver {
 public:
  GLibRunLoopDriver();
  ~GLibRunLoopDriver() override;
  GLibRunLoopDriver(const GLibRunLoopDriver&) = delete;
  GLibRunLoopDriver& operator=(const GLibRunLoopDriver&) = delete;

  // SIGTERM, SIGINT and SIGHUP (the terminal it was started from closed) end the current
  // process's application as a quit request does, so that every object's teardown runs.
  static void terminateApplicationOnSignals();

  Nanos now() override;
  void deadlineChanged() override;
  void run() override;
  void stop() override;
  // Runs once, when the loop is first asked to stop (the process's application is ending),
  // before any of its objects' teardown.
  void setStopHandler(std::function<void()> handler) { onStop_ = std::move(handler); }

 private:
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  static void arm(GSource* source, std::optional<Nanos> deadline);
  GSource* source_;
  GMainLoop* loop_;
  bool stopped_ = false;
  std::function<void()> onStop_;
};

}  // namespace pellum::lnx
