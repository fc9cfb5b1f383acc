// The agent's control endpoint over a real session bus: the real Pellum_bg on Xvfb and a private
// dbus-daemon, talking to a pane-side process in this test (the GLib run loop and the D-Bus
// notification service, as the preferences program has them).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/NSDistributedNotificationCenter.h"
#include "framework/NSNotification.h"
#include "framework/NSUserDefaults.h"
#include "platform/Process.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "shared/SettingsDomain.h"
#include "support/AgentDesktop.h"
#include "support/AgentLauncher.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ProcessCpu.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

namespace pellum::test {
namespace {

namespace fs = std::filesystem;
using namespace settings;

const std::string kAgent = std::string(PELLUM_AGENT_BUNDLE) + "/Contents/MacOS/Pellum_bg";
constexpr double kPatience = 10.0;  // seconds a real process gets to answer
constexpr char kProbe[] = "PellumTestProbe";

class RecordingLog : public LogService {
 public:
  void log(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

class DBusEndpointTest : public ::testing::Test {
 protected:
  DBusEndpointTest() {
    bus.exportAddress();
    char pattern[] = "/tmp/pellum-endpoint-XXXXXX";
    configHome = mkdtemp(pattern);
    Services services;
    services.runLoop = &driver;
    services.distributed = &notifications;
    services.log = &log;
    pane = std::make_unique<Process>("pane", services);
    scope = std::make_unique<ProcessScope>(*pane);
    auto center = NSDistributedNotificationCenter::defaultCenter();
    for (const char* name : {kIsRunningNotification, kWillTerminateNotification, kProbe}) {
      center->addObserverSelectorNameObject(
          this, [this](const NSNotification& n) { heard.push_back(n.name()); }, name, nullptr);
    }
  }
  ~DBusEndpointTest() override {
    agent.reset();
    scope.reset();
    pane.reset();
    std::error_code ec;
    fs::remove_all(configHome, ec);
  }

  void startAgent(const std::string& busAddress) {
    // A delay stored, so that the agent's standard error holds only what these tests look for.
    fs::create_directories(configHome + "/pellum/defaults");
    writeAgentDefaults(configHome + "/pellum/defaults", 1.5);
    ChildProcess::Options options;
    options.argv = {kAgent};
    options.environment = {{"DISPLAY", server.display()},
                           {"XDG_CONFIG_HOME", configHome},
                           {"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    agent = std::make_unique<ChildProcess>(options);
  }

  // As the window does: what the agent posts is heard only from the owner of its name.
  void trustOnlyTheAgent() {
    notifications.trustOnlyOwner(kAgentBusName,
                                 {kIsRunningNotification, kWillTerminateNotification},
                                 kWillTerminateNotification);
  }

  void post(const std::string& name) {
    NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(name, nullptr);
  }
  int count(const std::string& name) const {
    return static_cast<int>(std::count(heard.begin(), heard.end(), name));
  }

  // Runs the main context until done() or `seconds` have passed; answers done().
  bool runUntil(const std::function<bool()>& done, double seconds = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Wakes the blocking iteration now and then to look at the clock.
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return done();
  }
  // Posts a probe and waits until it comes back to its poster: whatever the bus had routed to
  // this process before it has then arrived, and this process's subscription is in place.
  bool roundTrip() {
    int before = count(kProbe);
    post(kProbe);
    return runUntil([&] { return count(kProbe) > before; });
  }

  SessionBus bus;
  XvfbServer server;
  std::string configHome;
  lnx::GLibRunLoopDriver driver;
  lnx::DBusNotifications notifications;
  RecordingLog log;
  std::unique_ptr<Process> pane;
  std::unique_ptr<ProcessScope> scope;
  std::unique_ptr<ChildProcess> agent;
  std::vector<std::string> heard;
};

TEST_F(DBusEndpointTest, TheAgentAnnouncesItselfAndAnswersEveryStatusRequest) {
  ASSERT_TRUE(roundTrip());
  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }))
      << agent->standardError();
  for (int answers = 2; answers <= 3; ++answers) {
    post(kAreYouRunningNotification);
    ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == answers; }))
        << agent->standardError();
  }
  // No more than one answer each.
  runUntil([] { return false; }, 0.3);
  EXPECT_EQ(count(kIsRunningNotification), 3);
  EXPECT_EQ(count(kWillTerminateNotification), 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(agent->stop(), 0);
}

// The bus's own record of the rules that each connection asked for: name -> rules.
std::map<std::string, std::vector<std::string>> matchRules(GDBusConnection* connection) {
  std::map<std::string, std::vector<std::string>> rules;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr, G_VARIANT_TYPE("(a{sas})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return rules;
  GVariantIter* entries = nullptr;
  g_variant_get(reply, "(a{sas})", &entries);
  const gchar* name = nullptr;
  GVariantIter* list = nullptr;
  while (g_variant_iter_loop(entries, "{&sas}", &name, &list)) {
    const gchar* rule = nullptr;
    auto& into = rules[name];
    while (g_variant_iter_loop(list, "&s", &rule)) into.push_back(rule);
  }
  g_variant_iter_free(entries);
  g_variant_unref(reply);
  return rules;
}

guint32 processOfConnection(GDBusConnection* connection, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return pid;
}

// The bus routes the agent only the three names it listens to, its own announcements not among
// them, and a burst of requests that it finds waiting costs it far fewer answers than requests.
TEST_F(DBusEndpointTest, TheBusRoutesTheAgentOnlyItsRequestsAndABurstGetsFewAnswers) {
  ASSERT_TRUE(roundTrip());
  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }))
      << agent->standardError();
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  std::vector<std::string> ours;
  for (const auto& [name, rules] : matchRules(connection)) {
    if (name[0] != ':' || processOfConnection(connection, name) != guint32(agent->pid())) continue;
    for (const std::string& rule : rules) {
      if (rule.find(lnx::DBusNotifications::kInterface) != std::string::npos) ours.push_back(rule);
    }
  }
  g_object_unref(connection);
  std::sort(ours.begin(), ours.end());
  ASSERT_EQ(ours.size(), 3u);
  const char* names[] = {kAreYouRunningNotification, kMustQuitNotification,
                         kMustUpdatePrefsNotification};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(ours[i].find("arg0='" + std::string(names[i]) + "'"), std::string::npos) << ours[i];
  }

  // Held still while they are sent, the agent finds the whole burst waiting when it goes on.
  agent->sendSignal(SIGSTOP);
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) post(kAreYouRunningNotification);
  ASSERT_TRUE(roundTrip());
  agent->sendSignal(SIGCONT);
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) >= 2; }));
  runUntil([] { return false; }, 0.5);
  // The bus hands the burst over in pieces, each a turn of the agent's loop with one answer.
  EXPECT_LT(count(kIsRunningNotification), 1 + kBurst / 10);
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

// The agent reads its settings file when it starts and on a must-update request, and at no
// other time while it is left alone: the file's opens, seen through inotify, show each re-read
// from outside. A status request between them is the control: it is answered without touching
// the file. The transcript endpoint-update shows that the value re-read is the one used.
TEST_F(DBusEndpointTest, AMustUpdateRequestMakesTheAgentReadTheStoredSettingsAgain) {
  std::string folder = configHome + "/pellum/defaults";
  std::string file = std::string(kDomain) + ".plist";
  NSUserDefaults store(folder);
  store.setPersistentDomainForName({{kSecondsUntilActivated.key, PlistValue(1.5)}}, kDomain);
  ASSERT_TRUE(roundTrip());
  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }))
      << agent->standardError();
  // Answered once the start-up, and its first read, are over.
  post(kAreYouRunningNotification);
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 2; }));
  // Another process stores a new value, as the pane does before its request.
  store.setPersistentDomainForName({{kSecondsUntilActivated.key, PlistValue(3.0)}}, kDomain);

  int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(inotify_add_watch(watcher, folder.c_str(), IN_OPEN), 0);
  auto opensOfFile = [&] {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(watcher, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (event->len > 0 && file == event->name) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  };

  post(kAreYouRunningNotification);
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 3; }));
  EXPECT_EQ(opensOfFile(), 0);

  // The agent handles the requests in the order they were posted, so the answer to the status
  // request comes after the re-read.
  post(kMustUpdatePrefsNotification);
  post(kAreYouRunningNotification);
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 4; }));
  EXPECT_GE(opensOfFile(), 1);
  close(watcher);
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

TEST_F(DBusEndpointTest, AQuitRequestGivesExactlyOneWillTerminateAndAClearExit) {
  ASSERT_TRUE(roundTrip());
  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }))
      << agent->standardError();
  // Held still while they are sent, the agent finds all three waiting when it goes on, as a
  // busy agent would, and handles each name once, in the order of its last arrival: the status
  // request may be answered, but nothing comes after the one will-terminate message.
  agent->sendSignal(SIGSTOP);
  post(kMustQuitNotification);
  post(kAreYouRunningNotification);
  post(kMustQuitNotification);
  ASSERT_TRUE(roundTrip());
  agent->sendSignal(SIGCONT);
  EXPECT_EQ(agent->waitForExit(kPatience), 0) << agent->standardError();
  ASSERT_TRUE(roundTrip());
  EXPECT_EQ(count(kWillTerminateNotification), 1);
  EXPECT_LE(count(kIsRunningNotification), 2);
  auto last = std::find_if(heard.rbegin(), heard.rend(),
                           [](const std::string& name) { return name != kProbe; });
  ASSERT_NE(last, heard.rend());
  EXPECT_EQ(*last, kWillTerminateNotification);
  EXPECT_EQ(agent->standardError(), "");
}

// Every clean end that is not a quit request still tells the pane, once, before the agent
// goes: the signals that end it as a quit request does, and the X server going away, after which
// the agent exits at once without its teardown.
TEST_F(DBusEndpointTest, EveryCleanEndPostsOneWillTerminateBeforeTheAgentGoes) {
  struct Way {
    const char* name;
    std::function<void()> end;
    int status;
  };
  const Way ways[] = {
      {"SIGTERM", [&] { agent->sendSignal(SIGTERM); }, 0},
      {"SIGINT", [&] { agent->sendSignal(SIGINT); }, 0},
      {"SIGHUP", [&] { agent->sendSignal(SIGHUP); }, 0},
      {"the X server gone", [&] { server.stop(); }, 1},
  };
  ASSERT_TRUE(roundTrip());
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    heard.clear();
    startAgent(bus.address());
    ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }))
        << agent->standardError();
    way.end();
    EXPECT_EQ(agent->waitForExit(kPatience), way.status) << agent->standardError();
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(count(kWillTerminateNotification), 1) << agent->standardError();
  }
}

// The window's watch on the agent's name: an agent that is killed posts nothing, and its name
// going is heard as its will-terminate message, once. No agent at the start, and the bus itself
// going, are no agent going.
TEST_F(DBusEndpointTest, TheAgentsNameGoingIsHeardAsItsWillTerminateMessage) {
  trustOnlyTheAgent();
  ASSERT_TRUE(roundTrip());
  runUntil([] { return false; }, 0.3);
  EXPECT_EQ(count(kWillTerminateNotification), 0);

  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] {
    return count(kIsRunningNotification) == 1 && notifications.peerPresent();
  })) << agent->standardError();
  agent->sendSignal(SIGKILL);
  agent->waitForExit(kPatience);
  EXPECT_TRUE(runUntil([&] { return count(kWillTerminateNotification) == 1; }));

  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] {
    return count(kIsRunningNotification) == 2 && notifications.peerPresent();
  })) << agent->standardError();
  bus.stop();
  runUntil([] { return false; }, 0.5);
  EXPECT_EQ(count(kWillTerminateNotification), 1);
  agent->sendSignal(SIGTERM);
  EXPECT_EQ(agent->waitForExit(kPatience), 0) << agent->standardError();
}

TEST_F(DBusEndpointTest, TheAgentOutlivesItsSessionBus) {
  ASSERT_TRUE(roundTrip());
  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }))
      << agent->standardError();
  bus.stop();
  EXPECT_EQ(agent->waitForExit(1.0), std::nullopt) << agent->standardError();
  std::string err = agent->standardError();
  EXPECT_NE(err.find("the session bus went away"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  agent->sendSignal(SIGTERM);
  EXPECT_EQ(agent->waitForExit(kPatience), 0) << agent->standardError();
}

TEST_F(DBusEndpointTest, SignalsWhoseArgumentIsNotOneStringAreIgnored) {
  ASSERT_TRUE(roundTrip());
  GError* error = nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(other, nullptr) << error->message;
  auto emit = [&](GVariant* parameters) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        other, nullptr, lnx::DBusNotifications::kPath, lnx::DBusNotifications::kInterface,
        lnx::DBusNotifications::kSignal, parameters, nullptr));
  };
  emit(nullptr);
  emit(g_variant_new("(i)", 7));
  emit(g_variant_new("(ss)", kIsRunningNotification, kIsRunningNotification));
  const gchar* const none[] = {nullptr};
  emit(g_variant_new("(^as)", none));
  emit(g_variant_new("(s)", kIsRunningNotification));
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }));
  ASSERT_TRUE(roundTrip());
  EXPECT_EQ(heard, (std::vector<std::string>{kProbe, kIsRunningNotification, kProbe}));
  g_object_unref(other);
}

GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The agent's connection whose rules name the requests: the one a sender that wants to flood
// it looks up, on the bus's own list of rules.
std::string postsConnection(GDBusConnection* connection, pid_t agent) {
  std::string posts;
  for (const auto& [name, rules] : matchRules(connection)) {
    if (name[0] != ':' || processOfConnection(connection, name) != guint32(agent)) continue;
    for (const std::string& rule : rules) {
      if (rule.find(lnx::DBusNotifications::kInterface) != std::string::npos) posts = name;
    }
  }
  return posts;
}

guint32 requestName(GDBusConnection* connection, guint32 flags) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kAgentBusName, flags), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 answer = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  return answer;
}

std::string ownerOf(GDBusConnection* connection, const char* name) {
  std::string owner;
  if (GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr)) {
    const gchar* found = nullptr;
    g_variant_get(reply, "(&s)", &found);
    owner = found;
    g_variant_unref(reply);
  }
  return owner;
}

// The agent's name is held without replacement: another program that asks for it, replacing or
// not, is refused, and the agent keeps it. The window hears the agent's messages only from the
// name's owner: an impostor's, broadcast or sent to the window's connection alone, before an
// agent runs and while it does, are not heard.
TEST_F(DBusEndpointTest, TheAgentsNameCannotBeTakenAndOnlyItsOwnerIsHeard) {
  trustOnlyTheAgent();
  ASSERT_TRUE(roundTrip());
  GDBusConnection* impostor = connectTo(bus.address());
  ASSERT_NE(impostor, nullptr);
  std::string window = postsConnection(impostor, getpid());
  ASSERT_FALSE(window.empty());
  auto impersonate = [&] {
    for (const char* to : {static_cast<const char*>(nullptr), window.c_str()}) {
      for (const char* name : {kIsRunningNotification, kWillTerminateNotification}) {
        ASSERT_TRUE(g_dbus_connection_emit_signal(
            impostor, to, lnx::DBusNotifications::kPath, lnx::DBusNotifications::kInterface,
            lnx::DBusNotifications::kSignal, g_variant_new("(s)", name), nullptr));
      }
    }
    g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
    ASSERT_TRUE(roundTrip());
  };
  impersonate();
  EXPECT_EQ(count(kIsRunningNotification), 0);

  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] {
    return count(kIsRunningNotification) == 1 && notifications.peerPresent();
  })) << agent->standardError();
  std::string owner = ownerOf(impostor, kAgentBusName);
  EXPECT_EQ(processOfConnection(impostor, owner), guint32(agent->pid()));
  // REPLACE_EXISTING (2), with and without ALLOW_REPLACEMENT (1), and DO_NOT_QUEUE (4): EXISTS.
  for (guint32 flags : {2u | 4u, 1u | 2u | 4u})
    EXPECT_EQ(requestName(impostor, flags), 3u) << flags;
  EXPECT_EQ(ownerOf(impostor, kAgentBusName), owner);

  impersonate();
  EXPECT_EQ(count(kIsRunningNotification), 1);
  EXPECT_EQ(count(kWillTerminateNotification), 0);
  post(kAreYouRunningNotification);
  EXPECT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 2; }));
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
  EXPECT_TRUE(runUntil([&] { return count(kWillTerminateNotification) >= 1; }));
  g_object_unref(impostor);
}

// GDBus answers the standard interfaces on the agent's name: a ping, its machine, an
// introspection, and an error at once for a method it does not have.
TEST_F(DBusEndpointTest, TheAgentAnswersTheStandardInterfaces) {
  ASSERT_TRUE(roundTrip());
  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }))
      << agent->standardError();
  GDBusConnection* other = connectTo(bus.address());
  ASSERT_NE(other, nullptr);
  struct Call {
    const char* interface;
    const char* method;
    const char* answer;  // its type, or null for an error
  };
  const Call calls[] = {
      {"org.freedesktop.DBus.Peer", "Ping", "()"},
      {"org.freedesktop.DBus.Peer", "GetMachineId", "(s)"},
      {"org.freedesktop.DBus.Introspectable", "Introspect", "(s)"},
      {lnx::DBusNotifications::kInterface, "Post", nullptr},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.method);
    GError* error = nullptr;
    auto sent = std::chrono::steady_clock::now();
    GVariant* reply = g_dbus_connection_call_sync(other, kAgentBusName, "/", c.interface, c.method,
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  2000, nullptr, &error);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_LT(took, 1.0);
    if (c.answer != nullptr) {
      ASSERT_NE(reply, nullptr) << error->message;
      EXPECT_STREQ(g_variant_get_type_string(reply), c.answer);
      g_variant_unref(reply);
    } else {
      ASSERT_EQ(reply, nullptr);
      EXPECT_FALSE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
      g_error_free(error);
    }
  }
  g_object_unref(other);
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

// The session bus restarted at the same address: the agent follows it, holds its name there
// again and answers the window, which follows it too, within 5 s; meanwhile it kept the
// display's claim, so no second agent runs.
TEST_F(DBusEndpointTest, TheAgentAndTheWindowFollowARestartedSessionBus) {
  trustOnlyTheAgent();
  ASSERT_TRUE(roundTrip());
  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] {
    return count(kIsRunningNotification) == 1 && notifications.peerPresent();
  })) << agent->standardError();
  bus.restart();
  auto restarted = std::chrono::steady_clock::now();
  // Asked as the window asks, again and again until an answer comes.
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() - restarted < std::chrono::seconds(10)) {
    post(kAreYouRunningNotification);
    answered = runUntil([&] { return count(kIsRunningNotification) == 2; }, 0.25);
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  RecordProperty("seconds_to_answer", std::to_string(took));
  std::printf("answered %.2f s after the bus restarted\n", took);
  ASSERT_TRUE(answered) << agent->standardError();
  EXPECT_LT(took, 5.0);
  EXPECT_TRUE(notifications.peerPresent());
  runUntil([] { return false; }, lnx::DBusNotifications::kPeerReturnSeconds + 0.5);
  EXPECT_EQ(count(kWillTerminateNotification), 0);
  std::unique_ptr<ChildProcess> running = std::move(agent);
  startAgent(bus.address());
  EXPECT_EQ(agent->waitForExit(kPatience), 0);
  EXPECT_NE(agent->standardError().find("already runs"), std::string::npos)
      << agent->standardError();
  EXPECT_EQ(running->stop(), 0) << running->standardError();
  EXPECT_TRUE(runUntil([&] { return count(kWillTerminateNotification) >= 1; }));
}

// The real window on a restarted session bus: it stays (GLib's shared connection, which its
// single-window name is on, would end it), and its own connection is on the new bus, with its
// rules, within 5 s.
TEST_F(DBusEndpointTest, TheWindowStaysOnARestartedSessionBusAndFollowsIt) {
  ChildProcess::Options options;
  options.argv = {std::string(PELLUM_BINARY_DIR) + "/bin/pellum-preferences", "--no-dialog",
                  std::string(PELLUM_BINARY_DIR) + "/Pellum.prefPane"};
  options.environment = {{"DISPLAY", server.display()},
                         {"XDG_CONFIG_HOME", configHome},
                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                         {"NO_AT_BRIDGE", "1"}};
  ChildProcess window(options);
  GDBusConnection* probe = connectTo(bus.address());
  auto listening = [&] { return !postsConnection(probe, window.pid()).empty(); };
  ASSERT_TRUE(eventually(listening, kPatience)) << window.standardError();
  g_object_unref(probe);
  bus.restart();
  auto restarted = std::chrono::steady_clock::now();
  probe = connectTo(bus.address());
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(eventually(listening, 5.0)) << window.standardError();
  std::printf("the window listened again %.2f s after the bus restarted\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  EXPECT_TRUE(window.running()) << window.standardError();
  g_object_unref(probe);
  EXPECT_EQ(window.stop(), 0) << window.standardError();
}

// An agent started while the session has no bus yet goes on alone (its lock file keeps it the
// only one), and takes its name and answers once the bus is there.
TEST_F(DBusEndpointTest, AnAgentStartedBeforeTheBusReachesItOnceItComes) {
  setenv("XDG_RUNTIME_DIR", configHome.c_str(), 1);
  bus.stop();
  startAgent(bus.address());
  EXPECT_EQ(agent->waitForExit(1.5), std::nullopt) << agent->standardError();
  bus.restart();
  trustOnlyTheAgent();
  bool answered = false;
  for (int tries = 0; !answered && tries < 40; ++tries) {
    post(kAreYouRunningNotification);
    answered = runUntil([&] { return count(kIsRunningNotification) > 0; }, 0.25);
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(answered) << agent->standardError();
  EXPECT_TRUE(notifications.peerPresent());
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

// A restarted bus where another holds the agent's name: the agent leaves, and with it the
// display's claim, so that the next agent can run there; the window hears that the agent went.
TEST_F(DBusEndpointTest, AnAgentWhoseNameIsTakenOnARestartedBusLeaves) {
  trustOnlyTheAgent();
  ASSERT_TRUE(roundTrip());
  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] {
    return count(kIsRunningNotification) == 1 && notifications.peerPresent();
  })) << agent->standardError();
  // Held still while the bus restarts, so that the other is first on the new one.
  agent->sendSignal(SIGSTOP);
  bus.restart();
  GDBusConnection* other = connectTo(bus.address());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(requestName(other, 4), 1u);
  agent->sendSignal(SIGCONT);
  EXPECT_EQ(agent->waitForExit(kPatience), 0) << agent->standardError();
  EXPECT_NE(agent->standardError().find("another holds the name"), std::string::npos)
      << agent->standardError();
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);
  EXPECT_TRUE(runUntil([&] { return count(kWillTerminateNotification) >= 1; }));
  startAgent(bus.address());
  EXPECT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 2; }))
      << agent->standardError();
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

// Floods from programs of the same user, 4 senders at a time for 2 s each. A flood may cost the
// agent CPU while it lasts, but it must neither end the agent nor make it lose a request: a
// must-update request and a status request sent in the middle of it are acted on once the agent
// has read what came before them, and a request after it is answered. What each flood cost the
// agent is printed and recorded; bench/bus-flood measures the floods at length, with 8 senders,
// and what they cost in memory.
class DBusFloodTest : public DBusEndpointTest {
 protected:
  enum class Kind {
    twoStrings,  // Posted(ss), the status request first: the bus's rule lets it through
    signals,     // Posted(s) of random names, sent to a destination
    calls,       // method calls, a reply asked for, sent to a destination
  };
  struct Case {
    const char* what;
    Kind kind;
    std::string destination;  // empty: broadcast; "chase": the posts' connection, looked up again
  };
  static constexpr int kSenders = 4;
  static constexpr double kSeconds = 2.0;

  void SetUp() override {
    // As the window: a name handed from the agent's flooded connection to its next is no agent
    // going.
    trustOnlyTheAgent();
    ASSERT_TRUE(roundTrip());
    startAgent(bus.address());
    ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1; }))
        << agent->standardError();
  }

  void flood(const Case& c) {
    SCOPED_TRACE(c.what);
    std::atomic<long> sent{0};
    std::atomic<bool> stop{false};
    double before = cpuSeconds(agent->pid());
    pid_t pid = agent->pid();
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        GDBusConnection* own = connectTo(bus.address());
        if (own == nullptr) return;
        std::string to = c.destination;
        std::mt19937 generator{unsigned(i)};
        std::string name;
        for (int round = 0; !stop; ++round) {
          // A chaser follows the agent to each new connection, 256 messages at the latest.
          if (c.destination == "chase" && round % 4 == 0) to = postsConnection(own, pid);
          for (int n = 0; n < 64; ++n, ++sent) {
            name.assign(size_t(1 + generator() % 64), 'a');
            for (char& ch : name) ch = char('a' + generator() % 26);
            const char* target = to.empty() ? nullptr : to.c_str();
            if (c.kind == Kind::calls) {
              GDBusMessage* call =
                  g_dbus_message_new_method_call(target, lnx::DBusNotifications::kPath,
                                                 lnx::DBusNotifications::kInterface, "Post");
              g_dbus_message_set_body(call, g_variant_new("(s)", name.c_str()));
              g_dbus_connection_send_message(own, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                             nullptr);
              g_object_unref(call);
              continue;
            }
            GVariant* body = c.kind == Kind::twoStrings
                                 ? g_variant_new("(ss)", kAreYouRunningNotification, name.c_str())
                                 : g_variant_new("(s)", name.c_str());
            g_dbus_connection_emit_signal(own, target, lnx::DBusNotifications::kPath,
                                          lnx::DBusNotifications::kInterface,
                                          lnx::DBusNotifications::kSignal, body, nullptr);
          }
          g_dbus_connection_flush_sync(own, nullptr, nullptr);
        }
        g_object_unref(own);
      });
    }
    // A must-update request and a status request in the middle of it, as the window sends them.
    int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(inotify_add_watch(watcher, (configHome + "/pellum/defaults").c_str(), IN_OPEN), 0);
    runUntil([] { return false; }, kSeconds / 2);
    int answers = count(kIsRunningNotification);
    post(kMustUpdatePrefsNotification);
    post(kAreYouRunningNotification);
    runUntil([] { return false; }, kSeconds / 2);
    stop = true;
    for (auto& sender : senders) sender.join();
    // What the bus held for the agent is read first; the request is then answered, and the
    // next at once.
    auto ended = std::chrono::steady_clock::now();
    bool answered = runUntil([&] { return count(kIsRunningNotification) > answers; });
    double drained =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    answers = count(kIsRunningNotification);
    auto asked = std::chrono::steady_clock::now();
    post(kAreYouRunningNotification);
    bool again = runUntil([&] { return count(kIsRunningNotification) > answers; });
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // The settings file was read for the must-update request.
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(kDomain) + ".plist" == event->name) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    close(watcher);
    double cpu = cpuSeconds(agent->pid()) - before;
    RecordProperty(std::string("cpu_") + c.what, std::to_string(cpu));
    std::printf(
        "%s: %ld sent, agent CPU %.2f s, the request in it answered %.3f s after it, "
        "the next in %.3f s\n",
        c.what, sent.load(), cpu, drained, took);
    EXPECT_GT(sent.load(), 10000);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(again);
    EXPECT_GE(opens, 1);
    EXPECT_EQ(count(kWillTerminateNotification), 0);
    EXPECT_EQ(agent->waitForExit(0.0), std::nullopt) << agent->standardError();
  }
};

// Posted(ss) whose first argument is the status request passes the bus's rule for that name; the
// agent reads it and lets it go.
TEST_F(DBusFloodTest, AFloodOfTwoStringPostsOfTheStatusRequestLeavesTheAgentAnswering) {
  flood({"(ss) with the status request first", Kind::twoStrings, ""});
  // And after it, a request is answered at once again.
  ASSERT_TRUE(roundTrip());
  int answers = count(kIsRunningNotification);
  post(kAreYouRunningNotification);
  EXPECT_TRUE(runUntil([&] { return count(kIsRunningNotification) > answers; }));
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

// What is sent to the agent's connections themselves no rule stops: its bus connection, by its
// unique name, looked up again as it goes, and by its well-known name, with signals and with
// calls that ask for a reply, and the accessibility backend's own connection, which a press
// makes.
TEST_F(DBusFloodTest, UnicastFloodsToTheAgentsConnectionsAndNameLeaveItAnswering) {
  {
    TestHand hand(server.display());
    hand.moveTo(200, 200);
    hand.press(1);
    runUntil([] { return false; }, 0.2);
    hand.release(1);
    runUntil([] { return false; }, 0.3);
  }
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  std::string posts = postsConnection(connection, agent->pid());
  std::string owner;
  if (GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetNameOwner", g_variant_new("(s)", kAgentBusName), G_VARIANT_TYPE("(s)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    owner = name;
    g_variant_unref(reply);
  }
  std::string accessibility;  // the agent's connection that is neither
  for (const auto& [name, rules] : matchRules(connection)) {
    if (name[0] == ':' && name != posts && name != owner &&
        processOfConnection(connection, name) == guint32(agent->pid())) {
      accessibility = name;
    }
  }
  g_object_unref(connection);
  ASSERT_FALSE(posts.empty());
  ASSERT_FALSE(accessibility.empty());
  const Case cases[] = {
      {"random names to the agent's connection", Kind::signals, posts},
      {"random names to the agent's connection, chased", Kind::signals, "chase"},
      {"random names to the agent's well-known name", Kind::signals, "org.pellum.Agent"},
      {"calls to the agent's well-known name", Kind::calls, "org.pellum.Agent"},
      {"random names to the accessibility backend's connection", Kind::signals, accessibility},
  };
  for (const Case& c : cases) flood(c);
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

// Another program queued for the agent's name: a flood of the name does not make the agent hand
// the name over (it stays where it is and bears the flood), and the other never gets it.
TEST_F(DBusFloodTest, AProgramQueuedForTheNameNeverGetsItThroughAFlood) {
  GDBusConnection* queued = connectTo(bus.address());
  ASSERT_NE(queued, nullptr);
  ASSERT_EQ(requestName(queued, 0), 2u);  // IN_QUEUE
  flood({"random names to the agent's well-known name, another queued for it", Kind::signals,
         "org.pellum.Agent"});
  EXPECT_EQ(processOfConnection(queued, ownerOf(queued, kAgentBusName)), guint32(agent->pid()));
  g_object_unref(queued);
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

// A long press while the agent's name and its requests are flooded (4 senders of random names
// to org.pellum.Agent, 4 of broadcast status requests): the press is not lost, and the menu
// opens while the button is held.
class FloodedPressTest : public ::testing::Test, protected AgentDesktop {
 protected:
  FloodedPressTest() : AgentDesktop("flooded-press", 0.5) { agent = startAgent(); }
  ~FloodedPressTest() override { hand.releaseAll(); }
};

TEST_F(FloodedPressTest, ALongPressDuringAFloodOpensTheMenu) {
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      GDBusConnection* own = connectTo(bus.address());
      if (own == nullptr) return;
      const char* to = i % 2 == 0 ? kAgentBusName : nullptr;
      while (!stop) {
        for (int n = 0; n < 64; ++n, ++sent) {
          g_dbus_connection_emit_signal(
              own, to, lnx::DBusNotifications::kPath, lnx::DBusNotifications::kInterface,
              lnx::DBusNotifications::kSignal,
              g_variant_new("(s)", to != nullptr ? "random" : kAreYouRunningNotification), nullptr);
        }
        g_dbus_connection_flush_sync(own, nullptr, nullptr);
      }
      g_object_unref(own);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto text = client.geometry("textview");
  size_t from = client.lineCount();
  hand.moveTo(text.x + 40, text.y + 40);
  hand.press(1);
  auto popup = client.waitForLine("popup textview", kPatience, from);
  hand.release(1);
  stop = true;
  for (auto& sender : senders) sender.join();
  std::printf("%ld messages sent meanwhile\n", sent.load());
  EXPECT_GT(sent.load(), 10000);
  ASSERT_TRUE(popup) << agent->standardError();
  EXPECT_TRUE(client.findLine("press textview 3", from));
  EXPECT_EQ(agent->waitForExit(0.0), std::nullopt) << agent->standardError();
}

TEST_F(DBusEndpointTest, WithoutASessionBusTheAgentSaysSoOnceAndGoesOn) {
  std::string nowhere = "unix:path=" + configHome + "/no-bus-here";
  // Where it claims its session without a bus.
  setenv("XDG_RUNTIME_DIR", configHome.c_str(), 1);
  startAgent(nowhere);
  EXPECT_EQ(agent->waitForExit(1.5), std::nullopt) << agent->standardError();
  std::string err = agent->standardError();
  EXPECT_NE(err.find("Pellum_bg"), std::string::npos) << err;
  EXPECT_NE(err.find("no session bus"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  agent->sendSignal(SIGTERM);
  EXPECT_EQ(agent->waitForExit(kPatience), 0) << agent->standardError();

  // The pane's side the same: one line, and posts that go nowhere.
  setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
  lnx::DBusNotifications alone;
  Services services;
  services.runLoop = &driver;
  services.distributed = &alone;
  services.log = &log;
  Process lonely("lonely", services);
  ProcessScope inside(lonely);
  NSDistributedNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { heard.push_back(n.name()); }, kProbe, nullptr);
  for (int i = 0; i < 3; ++i) post(kProbe);
  EXPECT_TRUE(runUntil([&] { return !log.lines.empty(); }));
  runUntil([] { return false; }, 0.2);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("no session bus"), std::string::npos) << log.lines[0];
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(alone.connected());
  bus.exportAddress();
}

}  // namespace
}  // namespace pellum::test
