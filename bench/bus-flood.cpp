// What hostile floods on the session bus cost the agent: the real Pellum_bg on Xvfb with a bus of
// its own, and, for each kind of flood in turn, 8 senders posting as fast as the bus takes them
// for SECONDS (20). Meanwhile, and for as long as the agent is still busy afterwards, this
// process asks the agent for its status every 250 ms, as the preferences window does, and times
// each answer. For each kind it prints the agent's CPU over the flood and until it is idle again,
// how long after the flood that was (to half a second: 0.0 is idle within it), the messages
// sent, how the answers came (median and slowest during the flood, slowest after it, and how
// many requests got none within 2 s), how much the agent's resident memory grew at most and how
// much the bus's had grown at the flood's end (what it holds for a reader that does not keep
// up), the bus's own CPU, and whether the agent still runs. Each kind gets an agent and a bus of
// its own.
//
// The kinds:
//   status       well-formed status requests, broadcast
//   random       well-formed posts of random names (some longer than a name may be), broadcast
//   ss-status    Posted(ss) whose first argument is the status request, broadcast: the bus's
//                rule for that name lets them through
//   ss-update    the same with the must-update request
//   ss-random    Posted(ss) with a random first argument, broadcast: no rule lets them through
//   unicast      random names sent to the unique name of the agent's connection for these posts
//                (the one whose rules name them, which holds its well-known name too)
//   unicast-chase the same, each sender looking the connection up again every 256 messages, so
//                that it follows the agent to each new one
//   unicast-name random names sent to the agent's well-known name
//   unicast-rest random names sent to the agent's other connections (the accessibility
//                backend's, made at the first press, which the test hand makes first)
//   calls        method calls carrying random names, on the agent's well-known name, no reply
//                asked
//   calls-reply  the same, a reply asked for each (the bus keeps a pending reply per call)
//   calls-conn   method calls, no reply asked, on the unique name of the posts' connection
//   calls-conn-reply  the same, a reply asked
//
// Usage: bus-flood [SECONDS] [KIND...]   (built as build/bench/bus-flood; not run by the tests)

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/SettingsDomain.h"
#include "support/AgentLauncher.h"
#include "support/ChildProcess.h"
#include "support/ProcessCpu.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

namespace {

using namespace pellum;
using namespace pellum::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kInterface = "org.pellum.DistributedNotifications";
constexpr const char* kPath = "/org/pellum/DistributedNotifications";
constexpr const char* kAgentName = "org.pellum.Agent";
constexpr int kSenders = 8;

GDBusConnection* connectTo(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "bus-flood: %s\n", error->message);
    std::exit(2);
  }
  return connection;
}

std::vector<std::string> connectionsOf(GDBusConnection* connection, pid_t pid);
std::string withRules(GDBusConnection* connection, const std::vector<std::string>& names);

// One sender (run as "bus-flood send ADDRESS KIND DESTINATION SECONDS"; DESTINATION "-" for a
// broadcast): sends as fast as the bus takes them and prints how many it sent.
int send(const std::string& address, const std::string& kind, const std::string& destination,
         double seconds) {
  GDBusConnection* connection = connectTo(address);
  const char* to = destination == "-" ? nullptr : destination.c_str();
  // A chaser is given the agent's process and looks its connection up again every few rounds,
  // as a sender that follows it from one unique name to the next would.
  std::string chased;
  pid_t chasedPid = kind == "chase" ? pid_t(std::atol(destination.c_str())) : 0;
  int round = 0;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> length(1, 320), letter('A', 'z');
  std::string name;
  long sent = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (chasedPid != 0 && round++ % 4 == 0) {
      chased = withRules(connection, connectionsOf(connection, chasedPid));
      to = chased.empty() ? nullptr : chased.c_str();
    }
    for (int i = 0; i < 64; ++i, ++sent) {
      name.assign(static_cast<size_t>(length(random)), ' ');
      for (char& c : name) c = static_cast<char>(letter(random));
      if (kind == "status") {
        g_dbus_connection_emit_signal(connection, to, kPath, kInterface, "Posted",
                                      g_variant_new("(s)", settings::kAreYouRunningNotification),
                                      nullptr);
      } else if (kind == "ss-status" || kind == "ss-update") {
        const char* first = kind == "ss-status" ? settings::kAreYouRunningNotification
                                                : settings::kMustUpdatePrefsNotification;
        g_dbus_connection_emit_signal(connection, to, kPath, kInterface, "Posted",
                                      g_variant_new("(ss)", first, name.c_str()), nullptr);
      } else if (kind == "ss-random") {
        g_dbus_connection_emit_signal(connection, to, kPath, kInterface, "Posted",
                                      g_variant_new("(ss)", name.c_str(), name.c_str()), nullptr);
      } else if (kind == "calls" || kind == "calls-reply") {
        GDBusMessage* call = g_dbus_message_new_method_call(to, kPath, kInterface, "Post");
        g_dbus_message_set_body(call, g_variant_new("(s)", name.c_str()));
        // Asked replies are never waited for: the bus answers them with an error in the end.
        if (kind == "calls") g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        g_dbus_connection_send_message(connection, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(call);
      } else {
        g_dbus_connection_emit_signal(connection, to, kPath, kInterface, "Posted",
                                      g_variant_new("(s)", name.c_str()), nullptr);
      }
    }
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
  g_object_unref(connection);
  std::printf("%ld\n", sent);
  return 0;
}

// The unique names on the bus of the connections that pid holds.
std::vector<std::string> connectionsOf(GDBusConnection* connection, pid_t pid) {
  std::vector<std::string> found;
  GVariant* names = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names == nullptr) return found;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 owner = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &owner);
      g_variant_unref(reply);
    }
    if (owner == guint32(pid)) found.push_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

// The unique name whose match rules name the posts' interface, of those given.
std::string withRules(GDBusConnection* connection, const std::vector<std::string>& names) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr, G_VARIANT_TYPE("(a{sas})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return {};
  std::string found;
  GVariantIter* entries = nullptr;
  g_variant_get(reply, "(a{sas})", &entries);
  const gchar* name = nullptr;
  GVariantIter* rules = nullptr;
  while (g_variant_iter_loop(entries, "{&sas}", &name, &rules)) {
    const gchar* rule = nullptr;
    while (g_variant_iter_loop(rules, "&s", &rule)) {
      if (std::strstr(rule, kInterface) != nullptr &&
          std::find(names.begin(), names.end(), name) != names.end()) {
        found = name;
      }
    }
  }
  g_variant_iter_free(entries);
  g_variant_unref(reply);
  return found;
}

std::string ownerOf(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string found = owner;
  g_variant_unref(reply);
  return found;
}

// Asks for the agent's status every 250 ms and times the answers.
struct Prober {
  explicit Prober(const std::string& address) : connection(connectTo(address)) {
    subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, kInterface, "Posted", kPath, settings::kIsRunningNotification,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { static_cast<Prober*>(data)->answered(); },
        this, nullptr);
  }
  ~Prober() {
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_object_unref(connection);
  }
  void answered() {
    auto now = Clock::now();
    // An answer stands for every request still waiting.
    for (auto& request : requests) {
      if (request.answer < 0)
        request.answer = std::chrono::duration<double>(now - request.sent).count();
    }
  }
  void ask() {
    requests.push_back({Clock::now(), -1, flooding});
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, "Posted",
                                  g_variant_new("(s)", settings::kAreYouRunningNotification),
                                  nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
  // Runs this process's loop for `seconds`, asking every 250 ms while asking is on.
  void run(double seconds, bool asking) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto next = Clock::now();
    while (Clock::now() < end) {
      if (asking && Clock::now() >= next) {
        ask();
        next += std::chrono::milliseconds(250);
      }
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  struct Request {
    Clock::time_point sent;
    double answer;  // seconds; negative while none came
    bool duringFlood;
  };
  bool flooding = false;
  GDBusConnection* connection;
  guint subscription = 0;
  std::vector<Request> requests;
};

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The most resident memory the process has had (VmHWM), in KiB.
long peakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Figures {
  long sent = 0;
  long busGrowthKb = 0;    // the bus's resident memory at the flood's end, over its start
  long agentGrowthKb = 0;  // the agent's most resident memory over the flood, over its start
  double cpu = 0;
  double busyAfter = 0;  // seconds from the flood's end until the agent was idle again
  double busCpu = 0;
  double median = -1, slowest = -1, slowestAfter = -1;
  int unanswered = 0, asked = 0;
  bool running = false;
};

Figures flood(const std::string& kind, double seconds, const std::string& address,
              ChildProcess& agent, Prober& prober, pid_t bus, TestHand& hand) {
  std::vector<std::string> destinations(kSenders, "-");
  if (kind == "unicast-rest") {
    hand.moveTo(300, 300);
    hand.press(1);
    prober.run(0.2, false);
    hand.release(1);
    prober.run(0.3, false);
  }
  if (kind == "unicast" || kind == "unicast-rest" || kind.rfind("calls-conn", 0) == 0) {
    auto names = connectionsOf(prober.connection, agent.pid());
    std::string posts = withRules(prober.connection, names);
    std::string named = ownerOf(prober.connection, kAgentName);
    std::vector<std::string> targets;
    if (kind != "unicast-rest") {
      if (!posts.empty()) targets.push_back(posts);
    } else {
      for (const auto& name : names)
        if (name != posts && name != named) targets.push_back(name);
    }
    if (kind == "unicast-rest") {
      std::printf("%-16s to", kind.c_str());
      for (const auto& target : targets) std::printf(" %s", target.c_str());
      std::printf(" (posts %s, name %s)\n", posts.c_str(), named.c_str());
    }
    if (targets.empty()) {
      std::printf("%-16s (no such connection)\n", kind.c_str());
      return {};
    }
    for (int i = 0; i < kSenders; ++i)
      destinations[size_t(i)] = targets[size_t(i) % targets.size()];
  } else if (kind == "unicast-chase") {
    std::fill(destinations.begin(), destinations.end(), std::to_string(agent.pid()));
  } else if (kind == "unicast-name" || kind == "calls" || kind == "calls-reply") {
    std::fill(destinations.begin(), destinations.end(), kAgentName);
  }
  std::string sendKind = kind == "unicast-chase"         ? "chase"
                         : kind.rfind("unicast", 0) == 0 ? "random"
                         : kind == "calls-conn"          ? "calls"
                         : kind == "calls-conn-reply"    ? "calls-reply"
                                                         : kind;
  Figures figures;
  prober.requests.clear();
  double before = cpuSeconds(agent.pid());
  double busBeforeCpu = cpuSeconds(bus);
  prober.flooding = true;
  std::vector<std::unique_ptr<ChildProcess>> senders;
  for (int i = 0; i < kSenders; ++i) {
    ChildProcess::Options options;
    options.argv = {"/proc/self/exe",       "send", address, sendKind, destinations[size_t(i)],
                    std::to_string(seconds)};
    senders.push_back(std::make_unique<ChildProcess>(options));
  }
  long busBefore = residentKb(bus);
  long agentBefore = residentKb(agent.pid());
  prober.run(seconds, true);
  figures.busGrowthKb = residentKb(bus) - busBefore;
  for (auto& sender : senders) {
    while (sender->running()) prober.run(0.05, true);
    figures.sent += std::atol(sender->standardOutput().c_str());
  }
  prober.flooding = false;
  // The agent is waited for until it is idle again (under a tenth of a core over half a second),
  // for at most a minute, and asked meanwhile: reading what the bus had queued for it is part of
  // what the flood costs. The last requests get their 2 s too.
  auto ended = Clock::now();
  double last = cpuSeconds(agent.pid());
  for (;;) {
    prober.run(0.5, true);
    double now = cpuSeconds(agent.pid());
    double since = std::chrono::duration<double>(Clock::now() - ended).count();
    if (now - last >= 0.05) {
      figures.busyAfter = since;
    } else if (since >= 2.0) {
      break;
    }
    if (since > 60) break;
    last = now;
  }
  prober.run(2.0, false);
  figures.agentGrowthKb = peakKb(agent.pid()) - agentBefore;
  figures.cpu = cpuSeconds(agent.pid()) - before;
  figures.busCpu = cpuSeconds(bus) - busBeforeCpu;
  std::vector<double> answers;
  for (const auto& request : prober.requests) {
    if (request.answer < 0 || request.answer > 2.0) {
      ++figures.unanswered;
    } else if (request.duringFlood) {
      answers.push_back(request.answer);
    } else {
      figures.slowestAfter = std::max(figures.slowestAfter, request.answer);
    }
  }
  figures.asked = int(prober.requests.size());
  std::sort(answers.begin(), answers.end());
  if (!answers.empty()) {
    figures.median = answers[answers.size() / 2];
    figures.slowest = answers.back();
  }
  figures.running = agent.running();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "send")
    return send(argv[2], argv[3], argv[4], std::atof(argv[5]));
  double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  if (seconds <= 0) seconds = 20.0;
  std::vector<std::string> kinds;
  for (int i = 2; i < argc; ++i) kinds.push_back(argv[i]);
  if (kinds.empty())
    kinds = {"status",      "random",        "ss-status",       "ss-update",    "ss-random",
             "unicast",     "unicast-chase", "unicast-name",    "unicast-rest", "calls",
             "calls-reply", "calls-conn",    "calls-conn-reply"};

  char pattern[] = "/tmp/pellum-bench-flood-XXXXXX";
  std::string folder = mkdtemp(pattern);
  fs::create_directories(folder + "/defaults");
  writeAgentDefaults(folder + "/defaults", 1.5);
  std::printf("bus-flood: %d senders for %.0f s each; a status request every 250 ms\n", kSenders,
              seconds);
  std::printf("%-16s %9s %9s %6s %8s %8s %8s %10s %10s %8s %7s %s\n", "kind", "messages",
              "agent CPU", "busy", "median", "slowest", "after", "unanswered", "agent grew",
              "bus grew", "bus CPU", "agent");
  {
    XvfbServer server;
    TestHand hand(server.display());
    for (const std::string& kind : kinds) {
      // A bus of its own too, whose memory no earlier flood has grown.
      SessionBus bus;
      // An agent of its own for each kind, so that one flood's backlog does not weigh on the next.
      auto agent = startAgent(bus.address(), {{"DISPLAY", server.display()},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"PELLUM_DEFAULTS_DIR", folder + "/defaults"},
                                              {"XDG_CONFIG_HOME", folder + "/config"}});
      Prober prober(bus.address());
      prober.run(0.5, false);
      Figures f = flood(kind, seconds, bus.address(), *agent, prober, bus.pid(), hand);
      if (f.asked == 0) continue;
      std::printf(
          "%-16s %9ld %8.2fs %5.1fs %7.3fs %7.3fs %7.3fs %4d of %-3d %7ld MB %5ld MB %6.1fs %s\n",
          kind.c_str(), f.sent, f.cpu, f.busyAfter, f.median, f.slowest, f.slowestAfter,
          f.unanswered, f.asked, f.agentGrowthKb / 1024, f.busGrowthKb / 1024, f.busCpu,
          f.running ? "runs" : "ENDED");
      std::fflush(stdout);
      agent->stop();
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
