// Fast user switching through logind: a logind of the test's own on a private bus that stands in
// for the system bus.

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSWorkspace.h"
#include "platform/linux/LogindSession.h"

// Last: Xlib comes with it, and its macros clash with the headers above.
#include "desktop/DesktopFixture.h"

namespace pellum::test {
namespace {

// A logind of our own on a private bus, with one session, "31", whose Active a test sets.
class FakeLogind {
 public:
  // D-Bus object paths allow no arbitrary characters, and logind escapes a leading digit: "_33" is
  // the hex code 0x33 of '3', so "_331" stands for session "31".
  static constexpr const char* kPath = "/org/freedesktop/login1/session/_331";

  // Connects, exports both objects and takes the name last, so a client that finds the name owned
  // also finds the objects behind it. knowsPids chooses how GetSessionByPID is answered; active is
  // what Active reads until setActive changes it.
  FakeLogind(const std::string& address, bool knowsPids, bool active)
      : knowsPids_(knowsPids), active_(active) {
    GError* error = nullptr;
    // A connection of its own rather than GLib's shared one, so the destructor can close it
    // without touching anyone else's. The message-bus flag makes GLib say Hello to the bus,
    // without which it would route nothing to this client.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error(error->message);
    static const char* xml =
        "<node>"
        " <interface name='org.freedesktop.login1.Manager'>"
        "  <method name='GetSessionByPID'><arg type='u' direction='in'/>"
        "   <arg type='o' direction='out'/></method>"
        "  <method name='GetSession'><arg type='s' direction='in'/>"
        "   <arg type='o' direction='out'/></method>"
        " </interface>"
        " <interface name='org.freedesktop.login1.Session'>"
        "  <property name='Active' type='b' access='read'/>"
        " </interface>"
        "</node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The manager has only methods and the session only a readable property, so each table fills
    // one slot. GDBus itself serves the standard Properties interface and calls onGet for the
    // value.
    static const GDBusInterfaceVTable manager = {&FakeLogind::onCall, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable session = {nullptr, &FakeLogind::onGet, nullptr, {}};
    // The handlers run in the main context of the registering thread, so the fake answers only
    // while a test pumps; a blocking call to it from that same thread would wait in vain.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", info_->interfaces[0],
                                      &manager, this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, kPath, info_->interfaces[1], &session, this,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  // Closing the connection also makes the bus release logind's name.
  ~FakeLogind() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
  }

  // Changes Active and says so, with the value or, as logind may, only naming it.
  void setActive(bool active, bool valueInSignal = true) {
    // Stored before the signal goes out, so a client that answers the signal with a Get reads the
    // new value.
    active_ = active;
    // The signal's signature needs both containers, even when one is empty: setActive(true, false)
    // sends an empty dictionary and the list ["Active"].
    GVariantBuilder changed, invalidated;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
    if (valueInSignal) {
      g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    } else {
      g_variant_builder_add(&invalidated, "s", "Active");
    }
    g_dbus_connection_emit_signal(
        connection_, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, &invalidated),
        nullptr);
    // Blocks until the signal has been written to the bus, so the test's next pumping can receive
    // it.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // In order of arrival. The tests compare the whole list, so an extra or repeated call fails them
  // too.
  std::vector<std::string> calls;  // "GetSessionByPID PID", "GetSession NAME"

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    if (g_str_equal(method, "GetSessionByPID")) {
      guint32 pid = 0;
      g_variant_get(parameters, "(u)", &pid);
      self->calls.push_back("GetSessionByPID " + std::to_string(pid));
      if (!self->knowsPids_) {
        // This uses up the invocation, hence the return: each call may be answered just once.
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.login1.NoSessionForPID",
                                                   "PID does not belong to any known session");
        return;
      }
    } else {
      // "&s" borrows the string from the parameters, so it is copied into the list and not freed.
      const gchar* name = nullptr;
      g_variant_get(parameters, "(&s)", &name);
      self->calls.push_back(std::string("GetSession ") + name);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kPath));
  }
  // Active is the only property declared, so the name asked for needs no check.
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GError**, gpointer data) {
    return g_variant_new_boolean(static_cast<FakeLogind*>(data)->active_);
  }

  bool knowsPids_;
  bool active_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
};

class LogindSessionTest : public ::testing::Test {
 protected:
  // Declared before env, whose initializer asks it for its address; it also outlives env.
  SessionBus bus;  // stands in for the system bus
  ScopedEnvironment env{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
};

TEST_F(LogindSessionTest, ReportsTheSessionSwitchedOutAndBackInThroughTheWorkspace) {
  FakeLogind logind(bus.address(), true, true);
  Process process("logind", Services{});
  ProcessScope scope(process);
  std::vector<std::string> seen;
  auto center = NSWorkspace::sharedWorkspace()->notificationCenter();
  for (const char* name : {NSWorkspaceSessionDidBecomeActiveNotification,
                           NSWorkspaceSessionDidResignActiveNotification}) {
    // The address of seen serves as the observer's key; the same key removes both registrations at
    // the end, before seen goes out of scope.
    center->addObserverSelectorNameObject(
        &seen, [&seen](const NSNotification& n) { seen.push_back(n.name()); }, name, nullptr);
  }
  lnx::LogindSession session(
      [](bool active) { NSWorkspace::sharedWorkspace()->sessionActiveChanged(active); });
  // The path and state come by asynchronous calls, so active() stays empty until pumping has
  // delivered the answers.
  ASSERT_TRUE(pumpUntil([&] { return session.active().has_value(); }));
  // One call only: a PID that logind knows needs no GetSession.
  EXPECT_EQ(logind.calls, std::vector<std::string>{"GetSessionByPID " + std::to_string(getpid())});
  EXPECT_EQ(session.sessionPath(), FakeLogind::kPath);
  EXPECT_TRUE(seen.empty()) << "a session in front at the start is what the agent assumes";

  logind.setActive(false);
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen.back(), NSWorkspaceSessionDidResignActiveNotification);
  // The same state again is no switch.
  logind.setActive(false);
  logind.setActive(true, false);  // only named: it is read again
  // Had the repeated false been reported, the second entry would be another resign, and the check
  // below would fail.
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), NSWorkspaceSessionDidBecomeActiveNotification);
  // Time for a late third notification to turn up.
  pumpFor(0.2);
  EXPECT_EQ(seen.size(), 2u);
  center->removeObserver(&seen);
}

TEST_F(LogindSessionTest, AProcessOutsideAnySessionFollowsTheUsersAndABackgroundStartIsReported) {
  // The PID lookup fails here, which forces the fallback to "auto", and the session starts in the
  // background.
  FakeLogind logind(bus.address(), false, false);
  std::vector<bool> seen;
  lnx::LogindSession session([&seen](bool active) { seen.push_back(active); });
  ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(logind.calls, (std::vector<std::string>{"GetSessionByPID " + std::to_string(getpid()),
                                                    "GetSession auto"}));
  // Unlike a start in front, which the workspace's observers never hear of, this one must reach
  // the callback, and once.
  EXPECT_EQ(seen, std::vector<bool>{false});
  // Shows that the path found through the fallback is also the one watched for changes.
  logind.setActive(true);
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), true);
}

TEST_F(LogindSessionTest, WithoutLogindOrASystemBusNothingHappens) {
  std::vector<bool> seen;
  {
    // A bus where nobody owns logind's name.
    lnx::LogindSession session([&seen](bool active) { seen.push_back(active); });
    pumpFor(0.5);
    EXPECT_FALSE(session.active().has_value());
    EXPECT_TRUE(session.sessionPath().empty());
  }
  {
    // Overrides the fixture's address for this block and must precede the session. Nothing listens
    // at that path, so connecting fails.
    ScopedEnvironment none{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pellum-bus"}};
    lnx::LogindSession session([&seen](bool active) { seen.push_back(active); });
    pumpFor(0.3);
    EXPECT_FALSE(session.active().has_value());
  }
  {
    // Gone while its calls are on their way: the answers find nothing of it.
    FakeLogind logind(bus.address(), true, true);
    // The sessions live for about 0, 5 and 10 ms, so each is destroyed at a different stage of its
    // calls.
    for (int i = 0; i < 3; ++i) {
      auto session = std::make_unique<lnx::LogindSession>([&seen](bool a) { seen.push_back(a); });
      pumpFor(0.005 * i);
    }
    // The fake is still alive here, so answers to the destroyed sessions' calls can still arrive
    // while this pumps.
    pumpFor(0.3);
  }
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace pellum::test
