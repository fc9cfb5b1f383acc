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
#include "platform/linux/BusNameWatch.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "shared/SettingsDomain.h"
#include "support/AgentLauncher.h"
#include "support/ChildProcess.h"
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
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellum-endpoint-XXXXXX").string();
    configHome = mkdtemp(pattern.data());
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
  lnx::BusNameWatch watch(*pane, kAgentBusName, kWillTerminateNotification);
  ASSERT_TRUE(roundTrip());
  runUntil([] { return false; }, 0.3);
  EXPECT_EQ(count(kWillTerminateNotification), 0);

  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 1 && watch.owned(); }))
      << agent->standardError();
  agent->sendSignal(SIGKILL);
  agent->waitForExit(kPatience);
  EXPECT_TRUE(runUntil([&] { return count(kWillTerminateNotification) == 1; }));

  startAgent(bus.address());
  ASSERT_TRUE(runUntil([&] { return count(kIsRunningNotification) == 2 && watch.owned(); }))
      << agent->standardError();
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

// The agent's claim hands its name to a new connection of its own when the name is flooded: the
// watch hears no loss then, and one when the last owner goes.
TEST_F(DBusEndpointTest, ANameHandedToAnotherConnectionIsNoLossAndItsLastOwnerGoingIs) {
  lnx::BusNameWatch watch(*pane, kAgentBusName, kWillTerminateNotification);
  ASSERT_TRUE(roundTrip());
  auto request = [&](GDBusConnection* connection, guint32 flags) {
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
  };
  GDBusConnection* first = connectTo(bus.address());
  GDBusConnection* second = connectTo(bus.address());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // ALLOW_REPLACEMENT and DO_NOT_QUEUE, then REPLACE_EXISTING as well: the primary owner (1).
  ASSERT_EQ(request(first, 1 | 4), 1u);
  ASSERT_TRUE(runUntil([&] { return watch.owned(); }));
  ASSERT_EQ(request(second, 1 | 2 | 4), 1u);
  ASSERT_TRUE(roundTrip());
  runUntil([] { return false; }, 0.3);
  EXPECT_EQ(count(kWillTerminateNotification), 0);
  EXPECT_TRUE(watch.owned());
  g_dbus_connection_close_sync(second, nullptr, nullptr);
  EXPECT_TRUE(runUntil([&] { return count(kWillTerminateNotification) == 1; }));
  g_object_unref(second);
  g_object_unref(first);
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

// Hostile floods, 4 senders at a time for 2 s each, while the test asks the agent for its status
// as the window would. A flood must neither silence the agent nor end it: during each, a status
// request is answered after a bounded number of tries (every answer stands for the requests
// still waiting, as in the window). What each flood cost the agent is printed and recorded;
// bench/bus-flood measures the floods at length and with 8 senders.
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
  static constexpr int kTries = 8;

  void SetUp() override {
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
    // Asked once the flood is under way, again until an answer comes.
    runUntil([] { return false; }, kSeconds / 2);
    int answers = count(kIsRunningNotification);
    int tries = 0;
    while (tries < kTries && count(kIsRunningNotification) == answers) {
      ++tries;
      post(kAreYouRunningNotification);
      runUntil([&] { return count(kIsRunningNotification) > answers; }, 0.5);
    }
    bool answered = count(kIsRunningNotification) > answers;
    runUntil([] { return false; }, kSeconds / 2);
    stop = true;
    for (auto& sender : senders) sender.join();
    // The backlog, if any, is the agent's to read too.
    runUntil([] { return false; }, 1.0);
    double cpu = cpuSeconds(agent->pid()) - before;
    RecordProperty(std::string("cpu_") + c.what, std::to_string(cpu));
    std::printf("%s: %ld sent, agent CPU %.2f s, answered at try %d\n", c.what, sent.load(), cpu,
                tries);
    EXPECT_GT(sent.load(), 10000);
    EXPECT_TRUE(answered) << tries << " tries";
    EXPECT_EQ(agent->waitForExit(0.0), std::nullopt) << agent->standardError();
  }
};

// Posted(ss) whose first argument is the status request passes the bus's rule for that name; the
// agent counts it against the flood limit all the same.
TEST_F(DBusFloodTest, AFloodOfTwoStringPostsOfTheStatusRequestLeavesTheAgentAnswering) {
  flood({"(ss) with the status request first", Kind::twoStrings, ""});
  // And after it, a request is answered at once again.
  ASSERT_TRUE(roundTrip());
  int answers = count(kIsRunningNotification);
  post(kAreYouRunningNotification);
  EXPECT_TRUE(runUntil([&] { return count(kIsRunningNotification) > answers; }));
  EXPECT_EQ(agent->stop(), 0) << agent->standardError();
}

// What is sent to the agent's connections themselves no rule stops: its posts' connection, one
// that follows it to each new connection, its well-known name, with signals and with calls that
// ask for a reply, and the accessibility backend's own connection, which a press makes.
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
