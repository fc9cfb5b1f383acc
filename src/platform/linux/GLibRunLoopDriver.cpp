#include "platform/linux/GLibRunLoopDriver.h"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <utility>

#include "platform/Process.h"
#include "platform/RunLoop.h"

namespace pellum::lnx {

namespace {
struct TimerSource {
  GSource base;
  Process* process;
  int timer;  // a timerfd on the monotonic clock, armed for the next deadline; -1 without one
};

GSourceFuncs kFuncs = {nullptr,  // prepare: the timer (or the ready time) says when
                       nullptr,  // check: the timer's descriptor is readable
                       nullptr,  // dispatch, set in the constructor
                       nullptr,  // finalize
                       nullptr, nullptr};
}  // namespace

gboolean GLibRunLoopDriver::dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* timer = reinterpret_cast<TimerSource*>(source);
  if (timer->timer >= 0) {
    uint64_t expirations = 0;
    [[maybe_unused]] ssize_t n = read(timer->timer, &expirations, sizeof expirations);
  } else {
    g_source_set_ready_time(source, -1);
  }
  Process* process = timer->process;
  if (process == nullptr) return G_SOURCE_CONTINUE;
  ProcessScope scope(*process);
  RunLoop& loop = process->runLoop();
  Nanos now = g_get_monotonic_time() * 1000;
  // Fire what is due now, silent entries included; what a timer schedules for later waits for
  // the next wake-up.
  while (loop.fireNext(now)) {
  }
  // The timer is armed again for what is next, even where nothing scheduled anew.
  arm(source, process->runLoop().nextDeadline());
  return G_SOURCE_CONTINUE;
}

void GLibRunLoopDriver::arm(GSource* source, std::optional<Nanos> deadline) {
  auto* timer = reinterpret_cast<TimerSource*>(source);
  if (timer->timer < 0) {
    // Round up to the microsecond so that a timer never fires before it is due.
    g_source_set_ready_time(source, deadline ? (*deadline + 999) / 1000 : -1);
    return;
  }
  // Rounded up to the microsecond, which the clock is read in: at the wake-up it is due.
  itimerspec at{};
  if (deadline) {
    Nanos when = std::max<Nanos>((*deadline + 999) / 1000 * 1000, 1);
    at.it_value.tv_sec = static_cast<time_t>(when / 1'000'000'000);
    at.it_value.tv_nsec = static_cast<long>(when % 1'000'000'000);
  }
  timerfd_settime(timer->timer, TFD_TIMER_ABSTIME, &at, nullptr);
}

GLibRunLoopDriver::GLibRunLoopDriver() {
  kFuncs.dispatch = &GLibRunLoopDriver::dispatch;
  source_ = g_source_new(&kFuncs, sizeof(TimerSource));
  auto* timer = reinterpret_cast<TimerSource*>(source_);
  timer->process = nullptr;
  // GLib sleeps in whole milliseconds, so a ready time wakes the loop up to a millisecond
  // late: the button poll, and every press it sees, with it. A timerfd wakes it when due.
  timer->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer->timer >= 0) g_source_add_unix_fd(source_, timer->timer, G_IO_IN);
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, nullptr);
  loop_ = g_main_loop_new(nullptr, FALSE);
}

GLibRunLoopDriver::~GLibRunLoopDriver() {
  int timer = reinterpret_cast<TimerSource*>(source_)->timer;
  g_source_destroy(source_);
  if (timer >= 0) close(timer);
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
  arm(source_, process->runLoop().nextDeadline());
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
