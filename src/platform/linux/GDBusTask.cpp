/*
 * Sends D-Bus calls and timed waits for suspended coroutines, and settles who frees what when the
 * answer, the time-out or the coroutine's own end comes first. A call keeps its state in a heap
 * Slot shared by the awaiter and GDBus's callback; the answer passes through it into a Reply,
 * which owns the body or the error. An Event wait keeps a Waiter that its WaitAwaiter owns, while
 * the event and the timeout source hold plain pointers to it. Neither the holder count nor the
 * lists are locked, so all of this must stay on one thread.
 */
#include "platform/linux/GDBusTask.h"

#include <algorithm>

namespace pellum::lnx {

void JobSet::destroyAll() {
  // Each job leaves the set as it is destroyed, and may take others with it.
  while (!jobs_.empty()) std::coroutine_handle<>::from_address(*jobs_.begin()).destroy();
}

Reply& Reply::operator=(Reply&& other) noexcept {
  // Without this check a self-move would free the values it is about to keep.
  if (this != &other) {
    if (body_ != nullptr) g_variant_unref(body_);
    if (error_ != nullptr) g_error_free(error_);
    body_ = std::exchange(other.body_, nullptr);
    error_ = std::exchange(other.error_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (body_ != nullptr) g_variant_unref(body_);
  if (error_ != nullptr) g_error_free(error_);
}

bool Reply::timedOut() const {
  // The local time-out comes in GIO's own error domain, the others as D-Bus errors, so both
  // domains are checked.
  return error_ != nullptr && (g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                               g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                               g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                               g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
}

std::string Reply::errorName() const {
  if (error_ == nullptr) return "";
  // The name comes back as an allocated string, or null for an error that no peer sent; it is
  // copied before it is freed.
  gchar* remote = g_dbus_error_get_remote_error(error_);
  std::string name = remote != nullptr ? remote : "";
  g_free(remote);
  if (!name.empty()) return name;
  // A local error (time-out, closed connection) or one GDBus maps to its own domain.
  gchar* mapped = g_dbus_error_encode_gerror(error_);
  name = mapped != nullptr ? mapped : "";
  g_free(mapped);
  return name;
}

bool Reply::unsupported() const {
  if (error_ == nullptr) return false;
  if (g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY)) {
    return true;
  }
  // Catches an error that carries one of these D-Bus names under another domain or code.
  std::string name = errorName();
  return name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         name == "org.freedesktop.DBus.Error.UnknownInterface" ||
         name == "org.freedesktop.DBus.Error.UnknownObject" ||
         name == "org.freedesktop.DBus.Error.UnknownProperty";
}

bool Reply::noOwner() const {
  return error_ != nullptr &&
         (g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
          g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

CallAwaiter::CallAwaiter(CallAwaiter&& other) noexcept
    : connection(other.connection),
      destination(std::move(other.destination)),
      path(std::move(other.path)),
      interface(std::move(other.interface)),
      method(std::move(other.method)),
      parameters(std::exchange(other.parameters, nullptr)),
      replyType(other.replyType),
      flags(other.flags),
      timeoutMs(other.timeoutMs),
      cancellable(other.cancellable),
      slot(std::exchange(other.slot, nullptr)) {}

CallAwaiter::~CallAwaiter() {
  // Never sent: the parameters are still ours.
  if (slot == nullptr && parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
  if (slot == nullptr) return;
  // The awaiting coroutine went before the answer: the callback drops it.
  slot->waiter = nullptr;
  // With the call still pending this takes holders from 2 to 1, and the callback, finding no
  // waiter, deletes the slot with its reply.
  if (--slot->holders == 0) delete slot;
}

void CallAwaiter::await_suspend(std::coroutine_handle<> h) {
  slot = new Slot{h};
  // The call takes over a floating reference, so the pointer is cleared to keep the destructor
  // from releasing it again.
  GVariant* params = std::exchange(parameters, nullptr);
  g_dbus_connection_call(
      connection, destination.empty() ? nullptr : destination.c_str(), path.c_str(),
      interface.c_str(), method.c_str(), params, replyType, flags, timeoutMs, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Slot*>(data);
        GError* error = nullptr;
        GVariant* body = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        s->reply = Reply(body, error);
        // Copied out and counted down before resuming, because either step may delete the slot:
        // normally holders goes from 2 to 1 here, then to 0 in await_resume, which runs inside
        // resume().
        std::coroutine_handle<> waiter = s->waiter;
        if (--s->holders == 0) delete s;
        if (waiter) waiter.resume();
      },
      slot);
}

Reply CallAwaiter::await_resume() {
  Reply reply = std::move(slot->reply);
  slot->waiter = nullptr;
  if (--slot->holders == 0) delete slot;
  slot = nullptr;
  return reply;
}

Event::~Event() {
  // Waiters that outlive the event time out as if nothing came.
  for (Waiter* w : waiters_) w->event = nullptr;
}

void Event::WaitAwaiter::await_suspend(std::coroutine_handle<> h) {
  waiter = new Waiter{h, false, nullptr, &event, event.nextSerial_++};
  event.waiters_.push_back(waiter);
  // At least 1 ms: a negative value cast to guint would wait for weeks (-1 becomes 4294967295 ms).
  waiter->timeout = g_timeout_source_new(static_cast<guint>(std::max(1, timeoutMs)));
  g_source_set_callback(waiter->timeout, &Event::timedOut, waiter, nullptr);
  g_source_attach(waiter->timeout, g_main_context_get_thread_default());
}

bool Event::WaitAwaiter::await_resume() {
  return waiter->notified;
}

Event::WaitAwaiter::~WaitAwaiter() {
  if (waiter == nullptr) return;
  // A null event means the waiter has already left the list: it was notified, it timed out, or the
  // event is gone.
  if (waiter->event != nullptr) waiter->event->waiters_.remove(waiter);
  if (waiter->timeout != nullptr) {
    g_source_destroy(waiter->timeout);
    g_source_unref(waiter->timeout);
  }
  delete waiter;
}

gboolean Event::timedOut(gpointer data) {
  auto* w = static_cast<Waiter*>(data);
  if (w->event != nullptr) w->event->waiters_.remove(w);
  w->event = nullptr;
  // The resumed coroutine usually deletes w along with its awaiter, so nothing may touch w after
  // this.
  w->handle.resume();
  return G_SOURCE_REMOVE;
}

void Event::notifyAll() {
  // One at a time, and only those that waited before the call: a resumed waiter may end others,
  // which then leave the list, or wait again.
  uint64_t before = nextSerial_;
  for (;;) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter* w) { return w->serial < before; });
    if (it == waiters_.end()) return;
    Waiter* w = *it;
    waiters_.erase(it);
    // Unlinked before resuming, so that the awaiter's destructor leaves the list alone.
    w->event = nullptr;
    w->notified = true;
    w->handle.resume();
  }
}

namespace detail {

PrivateContext::PrivateContext(GMainContext* context) : context_(g_main_context_ref(context)) {
  // Calls and waits begun from here on deliver to this context, where iterate() dispatches them;
  // the pop must come on the same thread, in reverse order of the pushes.
  g_main_context_push_thread_default(context_);
}

PrivateContext::~PrivateContext() {
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void PrivateContext::iterate() {
  // TRUE lets it sleep until a source is ready instead of spinning.
  g_main_context_iteration(context_, TRUE);
}

}  // namespace detail

}  // namespace pellum::lnx
