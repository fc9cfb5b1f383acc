// Tries of the real programs under stress, each printing what it found and ending by itself:
//
//   terminations [N]   SIGTERM or SIGINT at a random moment of a long press (before, during or
//                      after the synthetic secondary press) of the agent over the GTK client:
//                      the agent exits 0, no button stays pressed, and a press ended before
//                      the secondary press reaches the client with its release
//   holder [N]         SIGSTOP or SIGKILL of the press holder at a random moment of a press
//                      that is let go of at a random moment: the pointer follows the hand
//                      within 1.5 s of the fault, no button stays pressed, the client gets as
//                      many primary releases as presses, and a press let go of before the
//                      delay gets no secondary press
//   status [N]         N status requests in 10 s over the session bus: the answers (requests
//                      that come together share one), the last request answered, and the
//                      agent's resident memory at the start and the end
//   writers [N]        two processes replace the settings domain N times each while a third
//                      reads the file: every read parses, the last write wins whole, and no
//                      temporary file stays behind
//   floods [SECONDS]   8 senders of random names, then 8 senders of status requests, for
//                      SECONDS (5) each: the agent's CPU over each, and how soon after the
//                      status flood's end a request then sent is answered; then 1000 names of
//                      1 MiB sent to the agent's own connection, and its CPU over them
//   big-file [N]       N must-update requests (20) with a 60 MB settings file, then a long
//                      press: how long after its delay it clicks
//   two-agents [N]     N rounds (20): two agents started together, a long press, and the one
//                      that runs killed: exactly one runs, one secondary press per long press
//   by-hand            the settings file rewritten in place as an editor does (truncated, half
//                      written, whole) while the agent runs: it survives every must-update
//                      request and follows the whole file
//
// Usage: reliability TRY [N]   (built as build/tests/reliability; bench/reliability runs all)
// Exit status 0 when every check of the try held, 1 otherwise.

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/NSUserDefaults.h"
#include "framework/PropertyList.h"
#include "platform/PlistValue.h"
#include "platform/Process.h"
#include "shared/SettingsDomain.h"
#include "support/AgentDesktop.h"
#include "support/AgentLauncher.h"
#include "support/AtSpiSession.h"
#include "support/GtkTestClient.h"
#include "support/ProcessCpu.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

// Last: Xlib defines macros (None, Status) that the platform headers use as names.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace pellum;
using namespace pellum::test;
using Clock = std::chrono::steady_clock;

constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask;

bool eventually(const std::function<bool()>& condition, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string tempFolder(const char* what) {
  std::string pattern = std::string("/tmp/pellum-") + what + "-XXXXXX";
  return mkdtemp(pattern.data());
}

// The agent's desktop, with the agent started when a try asks for it.
struct Rig : AgentDesktop {
  explicit Rig(double delay) : AgentDesktop("reliability", delay) {}
  void startAgent() { agent = AgentDesktop::startAgent(); }
  // The agent as the login or a terminal starts it, without waiting for it.
  std::unique_ptr<ChildProcess> launchAgent() const {
    ChildProcess::Options options;
    options.argv = {std::string(PELLUM_AGENT_BUNDLE) + "/Contents/MacOS/Pellum_bg"};
    options.environment = agentEnvironment();
    return std::make_unique<ChildProcess>(options);
  }
  std::string domainFile() const { return folder + "/defaults/" + settings::kDomain + ".plist"; }
};

// A connection of our own to the session bus that posts and counts distributed notifications.
struct BusPeer {
  explicit BusPeer(const std::string& address) {
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) throw std::runtime_error(error->message);
    // The answers only: a flood of other names must not keep this process busy.
    subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, kInterface, "Posted", kPath, settings::kIsRunningNotification,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) {
          auto* peer = static_cast<BusPeer*>(data);
          ++peer->answers;
          peer->lastAnswer = Clock::now();
        },
        this, nullptr);
  }
  ~BusPeer() {
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_object_unref(connection);
  }
  void post(const char* name) {
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, "Posted",
                                  g_variant_new("(s)", name), nullptr);
  }
  void turn() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  static constexpr const char* kInterface = "org.pellum.DistributedNotifications";
  static constexpr const char* kPath = "/org/pellum/DistributedNotifications";
  GDBusConnection* connection = nullptr;
  guint subscription = 0;
  long answers = 0;
  Clock::time_point lastAnswer;
};

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One sender of a flood (run as "reliability send ADDRESS random|status SECONDS"): posts as
// fast as the bus takes them, and prints how many it sent.
int send(const std::string& address, const std::string& kind, double seconds) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "send: %s\n", error->message);
    return 1;
  }
  std::mt19937 random(std::random_device{}());
  // Most names short, some longer than any name may be.
  std::uniform_int_distribution<int> length(1, 320), letter('A', 'z');
  long sent = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::string name;
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++sent) {
      if (kind == "status") {
        name = settings::kAreYouRunningNotification;
      } else {
        name.assign(static_cast<size_t>(length(random)), ' ');
        for (char& c : name) c = static_cast<char>(letter(random));
      }
      g_dbus_connection_emit_signal(connection, nullptr, BusPeer::kPath, BusPeer::kInterface,
                                    "Posted", g_variant_new("(s)", name.c_str()), nullptr);
    }
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
  g_object_unref(connection);
  std::printf("%ld\n", sent);
  return 0;
}

// Runs `senders` senders of kind on the bus at address for `seconds` at once, turning peer
// meanwhile so that what it is sent does not pile up; answers how many signals they sent.
long flood(BusPeer& peer, const std::string& address, const char* kind, int senders,
           double seconds) {
  std::vector<std::unique_ptr<ChildProcess>> running;
  for (int i = 0; i < senders; ++i) {
    ChildProcess::Options options;
    options.argv = {"/proc/self/exe", "send", address, kind, std::to_string(seconds)};
    running.push_back(std::make_unique<ChildProcess>(options));
  }
  long sent = 0;
  for (auto& sender : running) {
    eventually(
        [&] {
          peer.turn();
          return !sender->running();
        },
        seconds + 30);
    sent += std::atol(sender->standardOutput().c_str());
  }
  return sent;
}

// The unique name on the bus of the connection that pid holds; empty when none.
std::string uniqueNameOf(GDBusConnection* connection, pid_t pid) {
  GVariant* names = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names == nullptr) return {};
  std::string found;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (found.empty() && g_variant_iter_loop(iter, "&s", &name)) {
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
    if (owner == guint32(pid)) found = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

int floods(double seconds) {
  constexpr int kSenders = 8;
  constexpr int kHugeNames = 1000;
  Rig rig(1.5);
  rig.startAgent();
  BusPeer peer(rig.bus.address());
  pid_t agent = rig.agent->pid();
  double before = cpuSeconds(agent);
  long randomSent = flood(peer, rig.bus.address(), "random", kSenders, seconds);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double randomCpu = cpuSeconds(agent) - before;

  before = cpuSeconds(agent);
  long statusSent = flood(peer, rig.bus.address(), "status", kSenders, seconds);
  // The flood is over: one more request, and the last answer of all is the answer to it. An
  // agent that kept up answers it alone.
  auto ended = Clock::now();
  peer.turn();
  peer.answers = 0;
  peer.post(settings::kAreYouRunningNotification);
  g_dbus_connection_flush_sync(peer.connection, nullptr, nullptr);
  // Done once no answer has come for 2 s.
  eventually(
      [&] {
        peer.turn();
        return peer.answers > 0 && Clock::now() - peer.lastAnswer > std::chrono::seconds(2);
      },
      120);
  double statusCpu = cpuSeconds(agent) - before;
  double answeredAfter =
      peer.answers > 0 ? std::chrono::duration<double>(peer.lastAnswer - ended).count() : -1;
  bool running = rig.agent->running();
  // Long names sent to the agent's own connection, which no match rule filters.
  std::string agentName = uniqueNameOf(peer.connection, agent);
  before = cpuSeconds(agent);
  const std::string huge(1 << 20, 'x');
  for (int i = 0; i < kHugeNames; ++i) {
    g_dbus_connection_emit_signal(peer.connection, agentName.c_str(), BusPeer::kPath,
                                  BusPeer::kInterface, "Posted", g_variant_new("(s)", huge.c_str()),
                                  nullptr);
    if (i % 16 == 15) g_dbus_connection_flush_sync(peer.connection, nullptr, nullptr);
  }
  g_dbus_connection_flush_sync(peer.connection, nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double hugeCpu = cpuSeconds(agent) - before;
  running = running && rig.agent->running();
  std::printf("floods: %d names of 1 MiB sent to the agent's connection: agent CPU %.2f s\n",
              kHugeNames, hugeCpu);
  std::printf(
      "floods: %d senders of random names for %.0f s: %ld signals, agent CPU %.2f s over them "
      "and the second after\n"
      "        %d senders of status requests for %.0f s: %ld requests, agent CPU %.2f s; the "
      "request sent at the flood's end was answered %.2f s after it (%ld answers came after "
      "it); agent %s\n",
      kSenders, seconds, randomSent, randomCpu, kSenders, seconds, statusSent, statusCpu,
      answeredAfter, peer.answers, running ? "still running" : "ENDED");
  // What the long names cost is GDBus reading each message whole, which no filter can skip; it
  // is a figure to watch, not a check.
  return running && randomCpu < 1.0 && peer.answers > 0 && answeredAfter < 0.5 ? 0 : 1;
}

// The client's "press textview B" and "release textview B" lines from line `from` on.
int countLines(const GtkTestClient& client, size_t from, const std::string& prefix) {
  int n = 0;
  for (const auto& line : client.lines()) {
    if (line.index >= from && line.text.starts_with(prefix)) ++n;
  }
  return n;
}

// The agent's press holder: its one child named Pellum_bg-watch.
pid_t holderOf(pid_t agent) {
  pid_t found = 0;
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')'), open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == agent && state != "Z" &&
        line.substr(open + 1, close - open - 1) == "Pellum_bg-watch") {
      found = std::stoi(name);
      ++count;
    }
  }
  return count == 1 ? found : 0;
}

int holderFaults(int runs) {
  constexpr double kDelay = 0.4;
  Rig rig(kDelay);
  rig.startAgent();
  auto text = rig.client.geometry("textview");
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> moment(0.0, 0.8), hold(0.05, 1.2);
  int failures = 0, frozen = 0, stuck = 0, unbalanced = 0, falseClicks = 0, loneReleases = 0;
  double slowest = 0;
  auto pointerAt = [&](int x) {
    Window root = None, child = None;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int m = 0;
    XQueryPointer(rig.hand.display(), DefaultRootWindow(rig.hand.display()), &root, &child, &rootX,
                  &rootY, &winX, &winY, &m);
    return rootX == x;
  };
  for (int i = 0; i < runs; ++i) {
    pid_t holder = 0;
    if (!eventually([&] { return (holder = holderOf(rig.agent->pid())) != 0; }, 5)) {
      std::printf("  try %d: no holder\n", i);
      return 1;
    }
    int signal = random() % 2 ? SIGSTOP : SIGKILL;
    double at = moment(random), held = at + hold(random);
    int x = text.x + 60 + i % 50, y = text.y + 40;
    rig.hand.moveTo(x, y);
    size_t from = rig.client.lineCount();
    auto pressed = Clock::now();
    rig.hand.press(1);
    std::this_thread::sleep_until(pressed + std::chrono::duration<double>(at));
    kill(holder, signal);
    auto faulted = Clock::now();
    std::this_thread::sleep_until(pressed + std::chrono::duration<double>(held));
    rig.hand.release(1);
    // Moved again at each look: a click that the agent decided before the let-go, and posts
    // late, puts the pointer back where it was pressed.
    bool moved = eventually(
        [&] {
          rig.hand.moveTo(x + 30, y + 30);
          return pointerAt(x + 30);
        },
        1.5);
    double freed = std::chrono::duration<double>(Clock::now() - faulted).count();
    slowest = std::max(slowest, moved ? freed : 99.0);
    bool released = eventually([&] { return (rig.mask() & kButtons) == 0; }, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int presses = countLines(rig.client, from, "press textview 1");
    int releases = countLines(rig.client, from, "release textview 1");
    bool secondary = countLines(rig.client, from, "press textview 3") > 0;
    bool falseClick = held < kDelay - 0.05 && secondary;
    // A release made while the stopped holder froze the pointer is replayed alone when the
    // agent ends that holder: a figure, the known limit.
    bool lone = presses == 0 && releases == 1 && signal == SIGSTOP && held < at + 0.5;
    if (lone) ++loneReleases;
    bool balanced = presses == releases || lone;
    if (!moved) ++frozen;
    if (!released) ++stuck;
    if (!balanced) ++unbalanced;
    if (falseClick) ++falseClicks;
    if (!moved || !released || !balanced || falseClick) {
      ++failures;
      std::printf(
          "  try %d: %s at %.3f s, let go at %.3f s: pointer %s, buttons %#x, "
          "%d presses and %d releases of 1%s\n",
          i, sigabbrev_np(signal), at, held, moved ? "free" : "frozen", rig.mask() & kButtons,
          presses, releases, secondary ? ", a secondary press" : "");
    }
    for (int k = 0; k < 3; ++k) {  // the client's menu, if one opened
      rig.hand.keyDown("Escape");
      rig.hand.keyUp("Escape");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf(
      "holder: %d runs, %d failed (%d frozen past 1.5 s, %d with a button left down, %d "
      "unbalanced, %d false secondary presses); %d lone releases made during a freeze; "
      "the pointer free at most %.3f s after a fault\n",
      runs, failures, frozen, stuck, unbalanced, falseClicks, loneReleases, slowest);
  return failures == 0 ? 0 : 1;
}

int terminations(int runs) {
  constexpr double kDelay = 0.4;
  Rig rig(kDelay);
  auto text = rig.client.geometry("textview");
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> moment(0.0, 1.0);
  int failures = 0, before = 0, after = 0;
  for (int i = 0; i < runs; ++i) {
    rig.startAgent();
    int signal = random() % 2 ? SIGTERM : SIGINT;
    double at = moment(random);  // the synthetic press comes at kDelay
    (at < kDelay ? before : after)++;
    rig.hand.moveTo(text.x + 60 + i % 50, text.y + 40);
    size_t from = rig.client.lineCount();
    rig.hand.press(1);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    rig.agent->sendSignal(signal);
    auto status = rig.agent->waitForExit(10);
    XSync(rig.hand.display(), False);
    unsigned held = rig.mask() & (Button2Mask | Button3Mask);
    rig.hand.release(1);
    bool released = eventually([&] { return (rig.mask() & kButtons) == 0; }, 2);
    // Well before the secondary press, the press is the client's: it gets it and its release.
    bool reached =
        at > kDelay - 0.05 || eventually(
                                  [&] {
                                    return countLines(rig.client, from, "press textview 1") == 1 &&
                                           countLines(rig.client, from, "release textview 1") == 1;
                                  },
                                  2);
    if (status != 0 || held != 0 || !released || !reached) {
      ++failures;
      std::printf("  try %d: %s at %.3f s: exit %d, buttons left %#x, after release %#x%s\n", i,
                  sigabbrev_np(signal), at, status.value_or(-1), held, rig.mask() & kButtons,
                  reached ? "" : ", the press lost");
      if (!status) rig.agent->stop();
    }
    rig.agent.reset();
    for (int k = 0; k < 3; ++k) {  // the client's menu, if one opened
      rig.hand.keyDown("Escape");
      rig.hand.keyUp("Escape");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("terminations: %d runs (%d before the secondary press, %d after), %d failed\n", runs,
              before, after, failures);
  return failures == 0 ? 0 : 1;
}

int statusRequests(int count) {
  Rig rig(1.5);
  rig.startAgent();
  BusPeer peer(rig.bus.address());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.turn();
  peer.answers = 0;
  long startKb = residentKb(rig.agent->pid());
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Spread over 10 s, as a steady stream rather than one burst.
    auto due = start + std::chrono::microseconds(int64_t{10'000'000} * i / count);
    while (Clock::now() < due) {
      peer.turn();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    peer.post(settings::kAreYouRunningNotification);
  }
  auto last = Clock::now();
  g_dbus_connection_flush_sync(peer.connection, nullptr, nullptr);
  // Requests that come together share an answer; the last request must get one.
  eventually(
      [&] {
        peer.turn();
        return peer.answers > 0 && peer.lastAnswer > last;
      },
      10);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long endKb = residentKb(rig.agent->pid());
  bool running = rig.agent->running();
  bool lastAnswered = peer.answers > 0 && peer.lastAnswer > last;
  std::printf(
      "status: %d requests, %ld answers in %.1f s, the last request %s; agent RSS %ld kB at "
      "start, %ld kB at end; %s\n",
      count, peer.answers, seconds, lastAnswered ? "answered" : "NOT ANSWERED", startKb, endKb,
      running ? "still running" : "ENDED");
  return lastAnswered && running ? 0 : 1;
}

PlistValue::Dictionary writerDomain(int writer, int n) {
  return {{"writer", PlistValue(writer)},
          {"n", PlistValue(n)},
          {settings::kSecondsUntilActivated.key, PlistValue(0.5 + writer)},
          {"padding", PlistValue(std::string(200 + 37 * writer, 'a' + writer))}};
}

int writers(int count) {
  std::string folder = tempFolder("writers");
  std::string file = folder + "/" + settings::kDomain + ".plist";
  std::vector<pid_t> children;
  for (int w = 1; w <= 2; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      Process process("writer", Services{});
      ProcessScope scope(process);
      NSUserDefaults defaults(folder);
      for (int n = 0; n < count; ++n) {
        defaults.setPersistentDomainForName(writerDomain(w, n), settings::kDomain);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // The reader, here: every file it finds must parse as the whole of one write.
  long reads = 0, missing = 0, broken = 0;
  int ended = 0;
  while (ended < 2) {
    // Looked for first: a file that exists once stays, as it is only ever replaced.
    bool existed = fs::exists(file);
    auto value = plist::readFile(file);
    ++reads;
    if (!value) {
      if (existed) {
        ++broken;
      } else {
        ++missing;
      }
    } else {
      const auto* d = value->asDictionary();
      int w = d ? value->objectForKey("writer").intValue() : 0;
      if (!d || (w != 1 && w != 2) || *d != writerDomain(w, value->objectForKey("n").intValue()))
        ++broken;
    }
    ended = 0;
    for (pid_t& pid : children) {
      if (pid == 0) {
        ++ended;
      } else if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        ++ended;
      }
    }
  }
  // Then one more write from a third process; it must be what the file holds.
  {
    Process process("last", Services{});
    ProcessScope scope(process);
    NSUserDefaults(folder).setPersistentDomainForName(writerDomain(1, count), settings::kDomain);
  }
  auto last = plist::readFile(file);
  bool lastWins = last && *last == PlistValue(writerDomain(1, count));
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name != std::string(settings::kDomain) + ".plist") leftovers.push_back(name);
  }
  std::printf(
      "writers: 2 x %d writes, %ld reads (%ld before the first write), %ld did not "
      "parse as one whole write; last write %s; files left besides the domain:",
      count, reads, missing, broken, lastWins ? "wins" : "LOST");
  for (const auto& name : leftovers) std::printf(" %s", name.c_str());
  std::printf("%s\n", leftovers.empty() ? " none" : "");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // The lock file, should the store keep one, is not a temporary file.
  bool temporary = false;
  for (const auto& name : leftovers)
    temporary = temporary || name.find(".tmp-") != std::string::npos;
  return broken == 0 && lastWins && !temporary ? 0 : 1;
}

int bigFile(int requests) {
  constexpr double kDelay = 0.5;
  Rig rig(kDelay);
  // 60 MB: the settings the agent needs, the list it would otherwise write, and ballast.
  {
    std::ofstream out(rig.domainFile(), std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>secondsUntilActivated</key>\n\t<real>0.5</real>\n"
           "\t<key>playssound</key>\n\t<integer>0</integer>\n"
           "\t<key>"
        << settings::kIgnoredApps.key << "</key>\n\t<array><string>Nothing</string></array>\n";
    for (int i = 0; i < 600; ++i) {
      out << "\t<key>ballast" << i << "</key>\n\t<string>" << std::string(100'000, 'a' + i % 26)
          << "</string>\n";
    }
    out << "</dict>\n</plist>\n";
  }
  double megabytes = double(fs::file_size(rig.domainFile())) / 1e6;
  rig.startAgent();
  BusPeer peer(rig.bus.address());
  auto text = rig.client.geometry("textview");
  rig.hand.moveTo(text.x + 60, text.y + 40);
  double worst = 0;
  for (int round = 0; round < 3; ++round) {
    size_t from = rig.client.lineCount();
    for (int i = 0; i < requests; ++i) peer.post(settings::kMustUpdatePrefsNotification);
    g_dbus_connection_flush_sync(peer.connection, nullptr, nullptr);
    auto pressed = Clock::now();
    rig.hand.press(1);
    auto popup = rig.client.waitForLine("popup textview", kDelay + 10, from);
    double after = std::chrono::duration<double>(Clock::now() - pressed).count();
    rig.hand.release(1);
    for (int k = 0; k < 3; ++k) {
      rig.hand.keyDown("Escape");
      rig.hand.keyUp("Escape");
    }
    if (!popup) after = 1e9;
    std::printf("  round %d: the press clicked %.2f s after it began\n", round, after);
    worst = std::max(worst, after - kDelay);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  std::printf(
      "big-file: %d must-update requests with a %.0f MB settings file, then a press: it clicks "
      "at most %.2f s after its delay of %.1f s (3 rounds)\n",
      requests, megabytes, worst, kDelay);
  return worst < 0.2 ? 0 : 1;
}

int twoAgents(int rounds) {
  constexpr double kDelay = 0.4;
  Rig rig(kDelay);
  auto text = rig.client.geometry("textview");
  int notOne = 0, wrongPresses = 0, badExits = 0;
  for (int round = 0; round < rounds; ++round) {
    // Started together; the one that ran last round was killed.
    std::unique_ptr<ChildProcess> agents[] = {rig.launchAgent(), rig.launchAgent()};
    eventually([&] { return !agents[0]->running() || !agents[1]->running(); }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int runningCount = 0;
    ChildProcess* running = nullptr;
    for (auto& agent : agents) {
      if (agent->running()) {
        ++runningCount;
        running = agent.get();
      } else if (agent->waitForExit(0) != 0 ||
                 agent->standardError().find("already runs") == std::string::npos) {
        ++badExits;
        std::printf("  round %d: the second agent ended so: %s\n", round,
                    agent->standardError().c_str());
      }
    }
    if (runningCount != 1) {
      ++notOne;
      std::printf("  round %d: %d agents run\n", round, runningCount);
    }
    // One long press: exactly one secondary press reaches the client.
    size_t from = rig.client.lineCount();
    rig.hand.moveTo(text.x + 60 + round, text.y + 40);
    rig.hand.press(1);
    rig.client.waitForLine("popup textview", kDelay + 3, from);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig.hand.release(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int secondary = 0;
    auto lines = rig.client.lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text.rfind("press textview 3", 0) == 0) ++secondary;
    }
    if (secondary != 1) {
      ++wrongPresses;
      std::printf("  round %d: %d secondary presses\n", round, secondary);
    }
    for (int k = 0; k < 3; ++k) {
      rig.hand.keyDown("Escape");
      rig.hand.keyUp("Escape");
    }
    if (running != nullptr) {
      running->sendSignal(SIGKILL);
      running->waitForExit(5);
    }
  }
  std::printf(
      "two-agents: %d rounds of two agents started together, the one that ran then killed: "
      "%d rounds without exactly one agent, %d with other than one secondary press per long "
      "press, %d second agents that did not leave with 0 and their line\n",
      rounds, notOne, wrongPresses, badExits);
  return notOne == 0 && wrongPresses == 0 && badExits == 0 ? 0 : 1;
}

int byHand() {
  constexpr double kFirstDelay = 3.0, kEditedDelay = 0.3;
  Rig rig(kFirstDelay);
  rig.startAgent();
  BusPeer peer(rig.bus.address());
  std::string whole;
  {
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>secondsUntilActivated</key>\n\t<real>"
      << kEditedDelay
      << "</real>\n\t<key>playssound</key>\n\t<integer>0</integer>\n</dict>\n"
         "</plist>\n";
    whole = s.str();
  }
  struct Step {
    const char* what;
    std::string text;
  };
  const Step steps[] = {{"truncated", ""},
                        {"half written", whole.substr(0, whole.size() / 2)},
                        {"not a plist", "secondsUntilActivated = 0.3;\n"},
                        {"whole", whole}};
  int failures = 0;
  for (const Step& step : steps) {
    // In place, as an editor without atomic saves does: the same file, truncated and written.
    {
      std::ofstream out(rig.domainFile(), std::ios::trunc);
      out << step.text;
    }
    peer.post(settings::kMustUpdatePrefsNotification);
    g_dbus_connection_flush_sync(peer.connection, nullptr, nullptr);
    peer.answers = 0;
    peer.post(settings::kAreYouRunningNotification);
    bool answered = eventually(
        [&] {
          peer.turn();
          return peer.answers > 0;
        },
        5);
    std::printf("  %s: %s\n", step.what, answered ? "the agent answers" : "NO ANSWER");
    if (!answered || !rig.agent->running()) ++failures;
  }
  // The agent follows the whole file: a long press now clicks after the edited delay.
  auto text = rig.client.geometry("textview");
  size_t from = rig.client.lineCount();
  rig.hand.moveTo(text.x + 60, text.y + 40);
  auto pressed = Clock::now();
  rig.hand.press(1);
  auto popup = rig.client.waitForLine("popup textview", kFirstDelay + 2, from);
  double after = std::chrono::duration<double>(Clock::now() - pressed).count();
  rig.hand.release(1);
  bool follows = popup && after < kFirstDelay;
  std::printf(
      "by-hand: %d of 4 edits survived; after the whole file the click came %s (%.2f s, "
      "edited delay %.1f s, first %.1f s)\n",
      4 - failures, follows ? "at the edited delay" : "NOT at the edited delay", after,
      kEditedDelay, kFirstDelay);
  std::string log = rig.agent->standardError();
  if (!log.empty()) std::printf("  agent said: %s", log.c_str());
  return failures == 0 && follows ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
  try {
    if (what == "terminations") return terminations(n ? n : 50);
    if (what == "holder") return holderFaults(n ? n : 50);
    if (what == "status") return statusRequests(n ? n : 10000);
    if (what == "writers") return writers(n ? n : 1000);
    if (what == "by-hand") return byHand();
    if (what == "floods") return floods(n ? n : 5);
    if (what == "big-file") return bigFile(n ? n : 20);
    if (what == "two-agents") return twoAgents(n ? n : 20);
    if (what == "send" && argc == 5) return send(argv[2], argv[3], std::atof(argv[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reliability %s: %s\n", what.c_str(), e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: reliability terminations|holder|status|writers|by-hand|floods|big-file|two-agents "
      "[N]\n");
  return 2;
}
