#include "platform/linux/GLibRunLoopDriver.h"

#include <glib-unix.h>

#include <csignal>
#include <utility>

#include "platform/Process.h"
#include "platform/RunLoop.h"

namespace pellum::lnx {

namespace {
struct TimerSource {
  GSource base;
  Process* process;
};

GSourceFuncs kFuncs = {nullptr,  // prepare: the ready time says when
                       nullptr,  // check
                       nullptr,  // dispatch, set in the constructor
                       nullptr,  // finalize
                       nullptr, nullptr};
}  // namespace

gboolean GLibRunLoopDriver::dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* timer = reinterpret_cast<TimerSource*>(source);
  g_source_set_ready_time(source, -1);
  Process* process = timer->process;
  if (process == nullptr) return G_SOURCE_CONTINUE;
  ProcessScope scope(*process);
  RunLoop& loop = process->runLoop();
  Nanos now = g_get_monotonic_time() * 1000;
  // Fire what is due now, silent entries included; what a timer schedules for later waits for
  // the next wake-up.
  while (loop.fireNext(now)) {
  }
  return G_SOURCE_CONTINUE;
}

GLibRunLoopDriver::GLibRunLoopDriver() {
  kFuncs.dispatch = &GLibRunLoopDriver::dispatch;
  source_ = g_source_new(&kFuncs, sizeof(TimerSource));
  reinterpret_cast<TimerSource*>(source_)->process = nullptr;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, nullptr);
  loop_ = g_main_loop_new(nullptr, FALSE);
}

GLibRunLoopDriver::~GLibRunLoopDriver() {
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_loop_unref(loop_);
}

void GLibRunLoopDriver::terminateApplicationOnSignals() {
  auto terminate = [](gpointer) -> gboolean {
    TerminationRequested();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, terminate, nullptr);
  g_unix_signal_add(SIGINT, terminate, nullptr);
  g_unix_signal_add(SIGHUP, terminate, nullptr);
}

Nanos GLibRunLoopDriver::now() {
  return g_get_monotonic_time() * 1000;
}

void GLibRunLoopDriver::deadlineChanged() {
  Process* process = Process::currentOrNull();
  if (process == nullptr) return;
  reinterpret_cast<TimerSource*>(source_)->process = process;
  auto deadline = process->runLoop().nextDeadline();
  if (!deadline) {
    g_source_set_ready_time(source_, -1);
    return;
  }
  // Round up to the microsecond so that a timer never fires before it is due.
  g_source_set_ready_time(source_, (*deadline + 999) / 1000);
}

void GLibRunLoopDriver::run() {
  if (stopped_) return;
  g_main_loop_run(loop_);
}

void GLibRunLoopDriver::stop() {
  if (auto handler = std::exchange(onStop_, nullptr)) handler();
  stopped_ = true;
  g_main_loop_quit(loop_);
}

}  // namespace pellum::lnx
