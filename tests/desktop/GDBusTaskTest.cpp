// The coroutines over GDBus that the accessibility backend asks with, against a private bus and
// a peer of this process that answers at once, late, or never.

#include "platform/linux/GDBusTask.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/SessionBus.h"

namespace pellum::test {
namespace {

using lnx::CallAwaiter;
using lnx::Event;
using lnx::Job;
using lnx::JobSet;
using lnx::Reply;
using lnx::Task;

// The same string as kInterface, but a different thing: this is the well-known bus name that Peer
// requests and ask() sends to, while kInterface must match the interface name inside
// kIntrospection.
constexpr const char* kPeerName = "org.pellum.TaskPeer";
constexpr const char* kPath = "/org/pellum/TaskPeer";
constexpr const char* kInterface = "org.pellum.TaskPeer";
// GDBus checks each incoming call against this XML before Peer::call sees it. A method left out of
// it, such as the "Missing" that askInTurn asks for, is answered with an unknown-method error by
// GDBus itself.
constexpr const char* kIntrospection =
    "<node><interface name='org.pellum.TaskPeer'>"
    "<method name='Echo'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
    "<method name='Later'><arg type='u' direction='in'/><arg type='s' direction='out'/></method>"
    "<method name='Never'/>"
    "</interface></node>";

// Opens a connection of its own rather than the shared one of g_bus_get, so asker and peer are
// separate clients of the bus and the peer can close its side. The caller owns the reference; a
// failure gives null.
GDBusConnection* connect(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

// A peer on its own connection, answered on this process's main loop: Echo at once, Later after
// the milliseconds it is given, Never not at all.
class Peer {
 public:
  explicit Peer(const std::string& address) : connection_(connect(address)) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&Peer::call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever can reach the name finds
    // the object there. Calls are dispatched on the main context that is the thread's default at
    // this moment.
    g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kPeerName, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
  }
  // Returning a value is also what releases an invocation, so the held ones are answered here,
  // before the flush and the close that need the connection.
  ~Peer() {
    for (GDBusMethodInvocation* held : unanswered_) {
      g_dbus_method_invocation_return_value(held, nullptr);
    }
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

 private:
  // GDBus hands the invocation over to this handler, which must finish it exactly once, now or
  // later.
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    if (g_strcmp0(method, "Echo") == 0) {
      const gchar* text = nullptr;
      // "&s" borrows the text from params; g_variant_new copies it into the answer.
      g_variant_get(params, "(&s)", &text);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text));
    } else if (g_strcmp0(method, "Later") == 0) {
      guint32 ms = 0;
      g_variant_get(params, "(u)", &ms);
      g_timeout_add(
          ms,
          [](gpointer held) -> gboolean {
            g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(held),
                                                  g_variant_new("(s)", "late"));
            return G_SOURCE_REMOVE;
          },
          invocation);
    } else {
      // Only Never gets here, since GDBus turns away methods that the XML doesn't list.
      self->unanswered_.push_back(invocation);
    }
  }

  GDBusConnection* connection_;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

// A question to the peer.
CallAwaiter ask(GDBusConnection* asker, const char* method, GVariant* params, const char* replyType,
                int timeoutMs) {
  // A null replyType is passed on as a null type, because G_VARIANT_TYPE needs a valid type
  // string.
  return CallAwaiter(asker, kPeerName, kPath, kInterface, method, params,
                     replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                     G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr);
}

// The order of the members matters: bus_ comes first because asker_ and peer_ connect to its
// address, and it is destroyed after them.
class GDBusTaskTest : public ::testing::Test {
 protected:
  GDBusTaskTest() : asker_(connect(bus_.address())), peer_(bus_.address()) {}
  ~GDBusTaskTest() override {
    // Jobs still waiting are destroyed while the connection they asked on is still referenced.
    jobs_.destroyAll();
    g_object_unref(asker_);
  }

  SessionBus bus_;
  GDBusConnection* asker_;
  Peer peer_;
  JobSet jobs_;
};

struct Answers {
  std::optional<std::string> echoed;
  bool unsupported = false;
  bool timedOut = false;
  bool done = false;
};

// Asks three questions, each only after the one before is settled. The body never touches the
// JobSet, yet the job is counted in it while suspended. `answers` must outlive the job's last
// resumption.
Job askInTurn(JobSet&, GDBusConnection* asker, Answers* answers) {
  {
    CallAwaiter echo = ask(asker, "Echo", g_variant_new("(s)", "hello"), "(s)", 5000);
    Reply reply = co_await echo;
    if (reply.ok()) {
      const gchar* text = nullptr;
      g_variant_get(reply.body(), "(&s)", &text);
      // The text belongs to the reply's body, so it is copied before the reply goes out of scope.
      answers->echoed = text;
    }
  }
  {
    CallAwaiter missing = ask(asker, "Missing", nullptr, nullptr, 5000);
    Reply reply = co_await missing;
    answers->unsupported = reply.unsupported();
  }
  {
    // No answer comes while the fixture lives, so the 100 ms limit is what ends this wait.
    CallAwaiter never = ask(asker, "Never", nullptr, nullptr, 100);
    Reply reply = co_await never;
    answers->timedOut = reply.timedOut();
  }
  answers->done = true;
}

TEST_F(GDBusTaskTest, AwaitedCallsGiveTheirAnswersErrorsAndTimeOutsThroughTheMainLoop) {
  Answers answers;
  askInTurn(jobs_, asker_, &answers);
  EXPECT_FALSE(answers.echoed.has_value()) << "the call returns before its answer";
  EXPECT_EQ(jobs_.size(), 1u);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventuallyTurningGLib([&] { return answers.done; }, 5.0));
  // Only Never should take time, about 100 ms. An Echo or Missing that ran into its 5000 ms limit
  // would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(answers.echoed, std::optional<std::string>("hello"));
  EXPECT_TRUE(answers.unsupported);
  EXPECT_TRUE(answers.timedOut);
  EXPECT_EQ(jobs_.size(), 0u) << "a job that ended leaves its set";
}

// The awaiter is taken by value so that it lives in the coroutine's frame; the caller's temporary
// is gone once the call returns.
Job askLate(JobSet&, CallAwaiter call, bool* resumed) {
  Reply reply = co_await call;
  *resumed = true;
}

TEST_F(GDBusTaskTest, AJobDestroyedWhileItWaitsDropsTheAnswerThatComesLater) {
  bool resumed = false;
  askLate(jobs_, ask(asker_, "Later", g_variant_new("(u)", 50u), "(s)", 5000), &resumed);
  EXPECT_EQ(jobs_.size(), 1u);
  // The job goes before the loop has turned, so the answer, due after 50 ms, falls well within the
  // 0.3 s of turning below.
  jobs_.destroyAll();
  EXPECT_EQ(jobs_.size(), 0u);
  // The answer arrives for no one.
  eventuallyTurningGLib([] { return false; }, 0.3);
  EXPECT_FALSE(resumed);
}

// `woken` stays empty while the job waits, then holds true for a notification or false for a
// time-out.
Job waitFor(JobSet&, Event* event, int timeoutMs, std::optional<bool>* woken) {
  auto wait = event->wait(timeoutMs);
  *woken = co_await wait;
}

TEST_F(GDBusTaskTest, AnEventResumesEveryWaiterOrEachAtItsTimeOut) {
  Event event;
  std::optional<bool> first, second, patient;
  // A minute is far beyond the 5 s the test turns the loop, so only notifyAll can end these two
  // waits.
  waitFor(jobs_, &event, 60'000, &first);
  waitFor(jobs_, &event, 60'000, &second);
  waitFor(jobs_, &event, 50, &patient);
  ASSERT_TRUE(eventuallyTurningGLib([&] { return patient.has_value(); }, 5.0));
  EXPECT_FALSE(*patient) << "timed out";
  EXPECT_FALSE(first.has_value());
  event.notifyAll();
  // Checked without turning the loop: notifyAll has resumed the waiters by the time it returns.
  EXPECT_EQ(first, std::optional<bool>(true));
  EXPECT_EQ(second, std::optional<bool>(true));
  EXPECT_EQ(jobs_.size(), 0u);
  // A waiter that outlives its event times out as if nothing came.
  std::optional<bool> orphan;
  {
    Event gone;
    waitFor(jobs_, &gone, 50, &orphan);
  }
  ASSERT_TRUE(eventuallyTurningGLib([&] { return orphan.has_value(); }, 5.0));
  EXPECT_FALSE(*orphan);
}

// Gives an empty string when the call fails, which the test tells apart from a real id.
Task<std::string> busId(GDBusConnection* connection) {
  CallAwaiter get(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr);
  Reply reply = co_await get;
  std::string id;
  if (reply.ok()) {
    const gchar* text = nullptr;
    g_variant_get(reply.body(), "(&s)", &text);
    id = text;
  }
  co_return id;
}

Task<bool> echoTimesOut(GDBusConnection* asker) {
  CallAwaiter echo = ask(asker, "Echo", g_variant_new("(s)", "hello"), "(s)", 200);
  Reply reply = co_await echo;
  co_return reply.timedOut();
}

TEST_F(GDBusTaskTest, RunToCompletionDispatchesNothingOfTheMainLoop) {
  bool idleRan = false;
  // A marker on the default main context: a single turn of that context would be enough to run it.
  g_idle_add(
      [](gpointer ran) -> gboolean {
        *static_cast<bool*>(ran) = true;
        return G_SOURCE_REMOVE;
      },
      &idleRan);
  GMainContext* own = g_main_context_new();
  // The bus daemon answers without us.
  EXPECT_FALSE(lnx::runToCompletion(busId(asker_), own).empty());
  // The peer of this process answers only on the main loop, which does not turn meanwhile.
  EXPECT_TRUE(lnx::runToCompletion(echoTimesOut(asker_), own));
  EXPECT_FALSE(idleRan);
  g_main_context_unref(own);
  // The idle callback runs as soon as the main loop turns, which shows that it was pending all
  // along and the check above meant something.
  ASSERT_TRUE(eventuallyTurningGLib([&] { return idleRan; }, 5.0));
}

}  // namespace
}  // namespace pellum::test
