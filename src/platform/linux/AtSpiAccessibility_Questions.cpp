// Questions to the applications, the registry and the bus, within the work's deadline, and
// the applications that do not answer them.

#include "platform/linux/AtSpiAccessibility_Internals.h"

namespace pellum::lnx {

// Lets the application in again: the waiters find it healthy.
void AtSpiInternals::clearHealth(const std::string& name) {
  auto node = health.extract(name);
  if (node.empty()) return;
  node.mapped().settled.notifyAll();
}

// A question to it went unanswered for as long as it could wait: a ping tells slow from hung.
// Unanswered within kPingTimeoutMs, the application is passed over until it answers one.
Job AtSpiInternals::judge(JobSet&, std::string name) {
  if (bus == nullptr || health.count(name) != 0) co_return;
  GDBusConnection* on = bus;
  health[name];
  ++questions;
  CallAwaiter ping(on, name, "/", kPeer, "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                   kPingTimeoutMs, cancellable);
  Reply reply = co_await ping;
  auto it = health.find(name);
  if (it == health.end() || on != bus) co_return;
  if (!reply.timedOut()) {
    clearHealth(name);  // it answered: slow, not hung; or it left
    co_return;
  }
  it->second.unresponsive = true;
  it->second.settled.notifyAll();
  co_await letInWhenItAnswers(on, name);
}

// The same judgement made at once, for a synchronous question.
Task<bool> AtSpiInternals::judgeNow(const std::string& name) {
  if (bus == nullptr || health.count(name) != 0) co_return false;
  GDBusConnection* on = bus;
  ++questions;
  CallAwaiter ping(on, name, "/", kPeer, "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                   kCallTimeoutMs, cancellable);
  Reply reply = co_await ping;
  if (!reply.timedOut() || on != bus || health.count(name) != 0) co_return false;
  health[name].unresponsive = true;
  onMainContext([&] {
    waitForAnswer(jobs, name);
    return 0;
  });
  co_return true;
}

// A ping that waits as long as it takes: its answer, or the bus's error when the application
// leaves, lets the application in again.
Task<bool> AtSpiInternals::letInWhenItAnswers(GDBusConnection* on, const std::string& name) {
  ++questions;
  CallAwaiter ping(on, name, "/", kPeer, "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                   G_MAXINT, cancellable);
  Reply reply = co_await ping;
  if (on == bus) clearHealth(name);
  co_return true;
}

// One question to the application (or the registry, or the bus) named `to`, within the
// work's deadline. An application that a ping is out for is waited for (asynchronous work) or
// passed over (synchronous work); one that did not answer its ping is passed over.
Task<Status> AtSpiInternals::query(Ask& a, const std::string& to, const std::string& path,
                                   const char* interface, const char* method, GVariant* params,
                                   const char* replyType, Reply* out) {
  CallAwaiter call(bus, to, path, interface, method, params,
                   replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                   G_DBUS_CALL_FLAGS_NONE, 0, cancellable);
  if (bus == nullptr) co_return Status::failure;
  for (;;) {
    auto it = health.find(to);
    if (it == health.end()) break;
    if (it->second.unresponsive || a.sync) co_return Status::timedOut;
    int left = remainingMs(a);
    if (left <= 1) co_return Status::timedOut;
    auto settled = it->second.settled.wait(left);
    co_await settled;
    if (bus == nullptr) co_return Status::failure;
  }
  if (++a.asked > kMaxQuestions) co_return Status::failure;
  int left = remainingMs(a);
  if (left <= 1) co_return Status::timedOut;
  call.connection = bus;
  call.timeoutMs = a.sync ? std::min(left, kCallTimeoutMs) : left;
  ++questions;
  Reply reply = co_await call;
  if (reply.ok()) {
    *out = std::move(reply);
    co_return Status::success;
  }
  if (reply.timedOut()) {
    if (to != kDaemon) {
      if (a.sync) {
        co_await judgeNow(to);
      } else {
        onMainContext([&] {
          judge(jobs, to);
          return 0;
        });
      }
    }
    co_return Status::timedOut;
  }
  if (reply.unsupported()) co_return Status::attributeUnsupported;
  co_return Status::failure;
}

Task<Status> AtSpiInternals::property(Ask& a, const Ref& of, const char* name, GVariant** value) {
  Reply reply;
  Status s = co_await query(a, of.bus, of.path, kProperties, "Get",
                            g_variant_new("(ss)", kAccessible, name), "(v)", &reply);
  if (s == Status::success) g_variant_get(reply.body(), "(v)", value);
  co_return s;
}

}  // namespace pellum::lnx
