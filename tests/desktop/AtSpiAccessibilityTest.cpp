// Accessibility on a real desktop: Xvfb, a private session bus with its accessibility bus and
// real GTK clients with their bridge on, asked through the system's own inspector with the
// pointer moved by the test hand.

#include "platform/linux/AtSpiAccessibility.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/inspection/AccessibilityInfoInspector.h"
#include "framework/AXError.h"
#include "framework/AXUIElement.h"
#include "framework/Events.h"
#include "platform/Process.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11Session.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

// Last, and without the macros that clash with the names above.
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status

namespace pellum::test {
namespace {

using Inspector = AccessibilityInfoInspector;
using Clock = std::chrono::steady_clock;
using lnx::AtSpiAccessibility;

// The left-button watcher's excluded roles.
const std::vector<std::string> kNonoUIElements = {"AXMenu",     "AXButton",      "AXPopUpButton",
                                                  "AXSlider",   "AXDockItem",    "AXScrollBar",
                                                  "AXCheckBox", "AXRadioButton", "AXGrowArea"};

bool refusedByName(const std::string& description) {
  return std::any_of(kNonoUIElements.begin(), kNonoUIElements.end(), [&](const std::string& s) {
    return description.find(s) != std::string::npos;
  });
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One X server and one session bus with its accessibility bus for every test of the file:
// libatspi connects once per process, so they live as long as the process.
struct Desktop {
  Desktop() {
    x.exportDisplay();
    bus.exportAddress();
    a11y().exportEnvironment();
  }
  AtSpiSession& a11y() { return *session; }
  // Ends the accessibility bus and its launcher, as when they are killed.
  void endA11y() { session.reset(); }
  // Starts a new one on the same display and session bus.
  void startA11y() {
    session = std::make_unique<AtSpiSession>(x.display(), bus.address());
    a11y().exportEnvironment();
  }
  XvfbServer x;
  SessionBus bus;
  std::unique_ptr<AtSpiSession> session =
      std::make_unique<AtSpiSession>(x.display(), bus.address());
};

// The frames a test client reported on its geometry lines, by widget.
std::map<std::string, NSRect> framesIn(const std::string& output) {
  std::map<std::string, NSRect> frames;
  for (const auto& [name, r] : GtkTestClient::geometryIn(output)) {
    frames[name] = NSMakeRect(r.x, r.y, r.width, r.height);
  }
  return frames;
}

// A Tk window (a toolkit without accessibility) from a script's body, once it has shown.
std::unique_ptr<ChildProcess> startTk(const AtSpiSession& a11y, const std::string& name,
                                      const std::string& body) {
  std::string script = ::testing::TempDir() + name + ".tcl";
  std::ofstream(script) << body << "update\nputs ready\nflush stdout\n";
  ChildProcess::Options tk;
  tk.argv = {"wish", script};
  tk.environment = a11y.environment();
  auto wish = std::make_unique<ChildProcess>(tk);
  EXPECT_TRUE(eventuallyTurningGLib(
      [&] { return wish->standardOutput().find("ready") != std::string::npos; }));
  return wish;
}

// A test client on the session (GTK 3 unless program names its GTK 4 or Qt 5 twin), with the
// frames of its widgets as the toolkit lays them out.
class Client {
 public:
  Client(const AtSpiSession& a11y, std::vector<std::string> arguments,
         const char* program = PELLUM_TEST_CLIENT)
      : Client(a11y, std::vector<std::string>{program}, std::move(arguments)) {}
  // command: the program and what it needs before its own options (a Java class path).
  Client(const AtSpiSession& a11y, std::vector<std::string> command,
         std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.argv = std::move(command);
    options.argv.push_back("--geometry");
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = a11y.environment();
    process_ = std::make_unique<ChildProcess>(options);
    // The scale is the last widget it reports.
    bool reported = eventuallyTurningGLib([&] {
      return process_->standardOutput().find("geometry scale ") != std::string::npos ||
             !process_->running();
    });
    frames_ = framesIn(process_->standardOutput());
    if (!reported || frames_.count("scale") == 0) {
      ADD_FAILURE() << "the client did not come up: " << process_->standardError();
    }
  }
  ~Client() { process_->sendSignal(SIGCONT); }  // a stopped client could not end

  NSRect frame(const std::string& widget) const {
    auto it = frames_.find(widget);
    return it != frames_.end() ? it->second : NSZeroRect;
  }
  NSPoint centre(const std::string& widget) const {
    NSRect r = frame(widget);
    return NSPoint{NSMinX(r) + NSWidth(r) / 2, NSMinY(r) + NSHeight(r) / 2};
  }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::map<std::string, NSRect> frames_;
};

class AtSpiAccessibilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new Desktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  AtSpiAccessibilityTest()
      : session_(lnx::X11Session::open("desktop_tests", nullptr)),
        mouse_(*session_),
        process_("AtSpiAccessibilityTest", services()),
        scope_(process_) {}

  Services services() {
    Services s;
    s.runLoop = &runLoop_;
    s.log = &log_;
    s.mouse = &mouse_;
    s.accessibility = &accessibility_;
    return s;
  }

  void pointAt(NSPoint p) { hand_.moveTo(static_cast<int>(p.x), static_cast<int>(p.y)); }

  // Points at the widget and waits until the accessibility tree shows it there: the client's
  // bridge registers with the bus a little after its window appears.
  bool reachable(const Client& client, const std::string& widget) {
    pointAt(client.centre(widget));
    return eventuallyTurningGLib(
        [&] { return Inspector::rectForElementUnderMouse() != NSZeroRect; });
  }

  // The backend reads the desktop once per turn of the main loop, as the agent's poll does:
  // what changed since is seen at the next turn.
  static void nextTurn() { g_main_context_iteration(nullptr, FALSE); }

  AXUIElementRef elementUnderPointer() {
    Point p;
    GetMouse(&p);
    AXUIElementRef element;
    AXUIElementCopyElementAtPosition(AXUIElementCreateSystemWide(), p.h, p.v, &element);
    return element;
  }

  // The lines the backend logs.
  struct Log : LogService {
    void log(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
  };

  static Desktop* desktop_;
  Log log_;
  lnx::GLibRunLoopDriver runLoop_;
  std::unique_ptr<lnx::X11Session> session_;
  lnx::X11MouseService mouse_;
  lnx::Ewmh windows_{*session_};
  AtSpiAccessibility accessibility_{runLoop_, &windows_};
  Process process_;
  ProcessScope scope_;
  TestHand hand_{desktop_->x.display()};
};

Desktop* AtSpiAccessibilityTest::desktop_ = nullptr;

TEST_F(AtSpiAccessibilityTest, OverTextTheLineageRunsFromTheApplicationAndTheFrameIsTheScrollArea) {
  Client client(desktop_->a11y(), {"--class", "PellumTextClient", "--title", "Text window"});
  ASSERT_TRUE(reachable(client, "textview"));

  AXUIElementRef textArea = elementUnderPointer();
  ASSERT_NE(textArea, nullptr);
  std::vector<std::string> lineage = Inspector::lineageOfUIElement(textArea);
  ASSERT_GE(lineage.size(), 4u);
  EXPECT_EQ(lineage[0], "<AXApplication: PellumTextClient>");
  EXPECT_EQ(lineage[1], "<AXWindow: Text window>");
  EXPECT_EQ(lineage[lineage.size() - 2], "<AXScrollArea>");
  EXPECT_EQ(lineage.back(), "<AXTextArea>");
  EXPECT_TRUE(std::none_of(lineage.begin(), lineage.end(), refusedByName));
  std::string text = Inspector::lineageDescriptionOfUIElement(textArea);
  EXPECT_TRUE(text.starts_with("<AXApplication: PellumTextClient>\n <AXWindow: Text window>\n  <"))
      << text;

  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
  // The untitled scroll area stands for the text it scrolls.
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), client.frame("scrolled"));
  EXPECT_TRUE(Inspector::currentMousePositionIsInRect(client.frame("scrolled")));

  // A one-line entry is a text field, with no scroll area above it: its own frame.
  pointAt(client.centre("entry"));
  EXPECT_EQ(Inspector::lineageOfUIElement(elementUnderPointer()).back(), "<AXTextField>");
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), client.frame("entry"));
}

TEST_F(AtSpiAccessibilityTest, TheExcludedRolesRefuseTheControlsAndNotTheText) {
  Client client(desktop_->a11y(), {"--class", "PellumControlsClient"});
  ASSERT_TRUE(reachable(client, "button"));
  NSRect bar = client.frame("menubar");
  struct Case {
    const char* what;
    NSPoint point;
    bool refused;
    const char* element;
  };
  const std::vector<Case> cases = {
      {"button", client.centre("button"), true, "<AXButton: Button>"},
      {"check box", client.centre("check"), true, "<AXCheckBox: Check>"},
      {"radio button", client.centre("radio2"), true, "<AXRadioButton: Two>"},
      {"scale", client.centre("scale"), true, "<AXSlider>"},
      {"scroll bar", client.centre("vscrollbar"), true, "<AXScrollBar>"},
      {"menu in the menu bar", client.centre("filemenu"), true, "<AXMenu: File>"},
      {"empty menu bar", NSPoint{NSMaxX(bar) - 5, NSMinY(bar) + NSHeight(bar) / 2}, true,
       "<AXMenuBar>"},
      {"text view", client.centre("textview"), false, "<AXTextArea>"},
      {"entry", client.centre("entry"), false, "<AXTextField>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pointAt(c.point);
    EXPECT_EQ(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements),
              c.refused);
    AXUIElementRef element = elementUnderPointer();
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(Inspector::lineageOfUIElement(element).back(), c.element);
  }
}

TEST_F(AtSpiAccessibilityTest, AHitTestWithAReplyAnswersAfterTheCallAtTheNextTurn) {
  Client client(desktop_->a11y(), {"--class", "PellumReplyClient"});
  ASSERT_TRUE(reachable(client, "button"));
  for (const char* widget : {"button", "textview"}) {
    SCOPED_TRACE(widget);
    pointAt(client.centre(widget));
    nextTurn();
    std::optional<bool> refused;
    NSRect rect = NSZeroRect;
    Inspector::inspectElementUnderMouseWithReply(kNonoUIElements, [&](bool includes, NSRect r) {
      refused = includes;
      rect = r;
    });
    EXPECT_FALSE(refused.has_value()) << "the call returns before the answer";
    ASSERT_TRUE(eventuallyTurningGLib([&] { return refused.has_value(); }));
    EXPECT_EQ(*refused, std::string(widget) == "button");
    EXPECT_EQ(rect, client.frame(std::string(widget) == "button" ? "button" : "scrolled"));
  }
  // With access off the answer is known at once.
  desktop_->a11y().setEnabled(false);
  nextTurn();
  std::optional<bool> refused;
  Inspector::inspectElementUnderMouseWithReply(kNonoUIElements,
                                               [&](bool includes, NSRect) { refused = includes; });
  EXPECT_EQ(refused, std::optional<bool>(false));
  desktop_->a11y().setEnabled(true);
  nextTurn();
}

// A stopped application under the pointer: the answer waits for it, which is no time-out while
// the hit test's time lasts; resumed, it answers and the question is answered as for any
// application.
TEST_F(AtSpiAccessibilityTest, AHitTestWithAReplyWaitsForAStoppedApplicationUntilItAnswers) {
  Client client(desktop_->a11y(), {"--class", "PellumStoppedClient"});
  ASSERT_TRUE(reachable(client, "textview"));
  client.process().sendSignal(SIGSTOP);
  nextTurn();
  std::optional<bool> refused;
  Inspector::inspectElementUnderMouseWithReply(kNonoUIElements,
                                               [&](bool includes, NSRect) { refused = includes; });
  EXPECT_FALSE(eventuallyTurningGLib([&] { return refused.has_value(); }, 0.5));
  EXPECT_EQ(accessibility_.unresponsiveApplications(), std::vector<std::string>{})
      << "waiting for a ping is no time-out";
  client.process().sendSignal(SIGCONT);
  ASSERT_TRUE(eventuallyTurningGLib([&] { return refused.has_value(); }));
  EXPECT_FALSE(*refused);
}

TEST_F(AtSpiAccessibilityTest, AccessIsTheSessionsAccessibilityStatus) {
  Client client(desktop_->a11y(), {"--class", "PellumStatusClient"});
  ASSERT_TRUE(reachable(client, "button"));
  EXPECT_TRUE(AXAPIEnabled());

  desktop_->a11y().setEnabled(false);
  EXPECT_TRUE(AXAPIEnabled()) << "the turn that read the status keeps it";
  // The launcher's signal says it; on a loaded machine it may come a few turns later.
  EXPECT_TRUE(eventuallyTurningGLib([] { return !AXAPIEnabled(); }, 5.0));
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSZeroRect);
  AXUIElementRef element;
  EXPECT_EQ(AXUIElementCopyElementAtPosition(AXUIElementCreateSystemWide(), 10, 10, &element),
            kAXErrorAPIDisabled);

  desktop_->a11y().setEnabled(true);
  EXPECT_TRUE(eventuallyTurningGLib([] { return AXAPIEnabled(); }, 5.0));
  EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));

  // A session with no accessibility bus: off, and the bus is not started for us.
  SessionBus bare;
  AtSpiAccessibility alone(runLoop_, nullptr, bare.address());
  EXPECT_FALSE(alone.enabled());
  AccessibilityHandle found;
  EXPECT_EQ(alone.elementAtPosition(client.centre("button"), &found),
            AccessibilityService::Status::disabled);
  ChildProcess::Options nameHasOwner;
  nameHasOwner.argv = {"dbus-send",
                       "--bus=" + bare.address(),
                       "--print-reply",
                       "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.NameHasOwner",
                       "string:org.a11y.Bus"};
  ChildProcess ask(nameHasOwner);
  ASSERT_EQ(ask.waitForExit(10.0), 0);
  EXPECT_NE(ask.standardOutput().find("boolean false"), std::string::npos);
}

TEST_F(AtSpiAccessibilityTest, WhatATurnKeepsNeverWakesTheMainLoop) {
  Client client(desktop_->a11y(), {"--class", "PellumTurnClient"});
  ASSERT_TRUE(reachable(client, "textview"));
  // With every event handled, nothing the backend keeps or watches asks the loop to wake at a
  // time: an idle agent sleeps until an event comes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  gint priority = 0;
  g_main_context_prepare(context, &priority);
  gint timeout = 0;
  std::vector<GPollFD> fds(64);
  gint count =
      g_main_context_query(context, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
  ASSERT_LE(count, static_cast<gint>(fds.size()));
  EXPECT_EQ(timeout, -1);
  g_main_context_check(context, priority, fds.data(), count);
  g_main_context_dispatch(context);
  g_main_context_release(context);
}

TEST_F(AtSpiAccessibilityTest, AHungApplicationElsewhereIsNeverAskedAndOneUnderThePointerRefuses) {
  Client hung(desktop_->a11y(), {"--class", "PellumHungClient"});
  Client other(desktop_->a11y(), {"--class", "PellumOtherClient", "--position", "640", "0"});
  ASSERT_TRUE(reachable(other, "button"));
  ASSERT_TRUE(reachable(hung, "textview"));
  pointAt(other.centre("button"));
  nextTurn();
  auto start = Clock::now();
  EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
  RecordProperty("healthy_press_start_us", static_cast<int>(1000 * millisecondsSince(start)));

  hung.process().sendSignal(SIGSTOP);
  for (const char* widget : {"button", "check", "textview"}) {
    SCOPED_TRACE(widget);
    pointAt(other.centre(widget));
    nextTurn();
    start = Clock::now();
    bool refused = Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements);
    NSRect rect = Inspector::rectForElementUnderMouse();
    if (std::string(widget) == "button") {
      RecordProperty("press_start_with_hung_elsewhere_us",
                     static_cast<int>(1000 * millisecondsSince(start)));
    }
    EXPECT_EQ(refused, std::string(widget) != "textview");
    EXPECT_EQ(rect, other.frame(std::string(widget) == "textview" ? "scrolled" : widget));
  }
  // The hung application was not asked at all.
  EXPECT_EQ(accessibility_.unresponsiveApplications(), std::vector<std::string>{});

  // Under the pointer it refuses the press, within one time-out, and then at once.
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE(press);
    pointAt(hung.centre("textview"));
    nextTurn();
    start = Clock::now();
    EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
    EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSZeroRect);
    double pressStart = millisecondsSince(start);
    RecordProperty("hung_press_start_ms_" + std::to_string(press), static_cast<int>(pressStart));
    // Its figures are recorded above and measured in bench/press-start; the bound only tells a
    // bounded query from libatspi's own 25 s.
    EXPECT_LT(pressStart, 1000.0);
    EXPECT_EQ(accessibility_.unresponsiveApplications().size(), 1u);
  }

  // Resumed, it answers the ping and is asked again.
  hung.process().sendSignal(SIGCONT);
  EXPECT_TRUE(
      eventuallyTurningGLib([&] { return accessibility_.unresponsiveApplications().empty(); }));
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), hung.frame("scrolled"));
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
}

TEST_F(AtSpiAccessibilityTest, WithTheRegistryKilledAPressOverAButtonIsNeverLetThrough) {
  Client client(desktop_->a11y(), {"--class", "PellumRegistryClient", "--position", "100", "50"});
  ASSERT_TRUE(reachable(client, "button"));
  // The registry's process, as the accessibility bus knows it.
  DBusConnection* bus = atspi_get_a11y_bus();
  ASSERT_NE(bus, nullptr);
  DBusMessage* ask =
      dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID");
  const char* name = "org.a11y.atspi.Registry";
  dbus_message_append_args(ask, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, ask, 5000, nullptr);
  dbus_message_unref(ask);
  ASSERT_NE(reply, nullptr);
  dbus_uint32_t pid = 0;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  ASSERT_GT(pid, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);

  // Every press from now on over the button is refused: answered by a registry that is back,
  // or failed, never taken for nothing there.
  pointAt(client.centre("button"));
  auto until = Clock::now() + std::chrono::seconds(3);
  int presses = 0;
  while (Clock::now() < until) {
    nextTurn();
    EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements))
        << "press " << presses;
    ++presses;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // And the text is not refused once a registry answers again.
  pointAt(client.centre("textview"));
  EXPECT_TRUE(eventuallyTurningGLib([&] {
    return Inspector::rectForElementUnderMouse() == client.frame("scrolled") &&
           !Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements);
  }));
}

// Turns the main loop until done() or `seconds` have passed, and gives the longest turn in
// milliseconds: how late a poll due meanwhile would have been.
double longestTurnUntil(const std::function<bool()>& done, double seconds) {
  double longest = 0;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && Clock::now() < until) {
    auto start = Clock::now();
    bool dispatched = g_main_context_iteration(nullptr, FALSE);
    longest = std::max(longest, millisecondsSince(start));
    if (!dispatched) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return longest;
}

// A press over a window of an application seen before asks at most eleven questions (among them
// how many children each level has, which keeps a big container's toolkit from its costly
// child-at-point), and what the reply then reads of the element and its lineage (as the watcher
// does) asks none.
TEST_F(AtSpiAccessibilityTest, ARepeatedPressOverTextAsksAtMostElevenQuestionsAndItsReadsNone) {
  Client client(desktop_->a11y(), {"--class", "PellumCountedClient"});
  ASSERT_TRUE(reachable(client, "textview"));
  NSPoint p = client.centre("textview");
  for (int press = 0; press < 3; ++press) {
    SCOPED_TRACE(press);
    nextTurn();
    uint64_t before = accessibility_.questionsAsked();
    std::optional<uint64_t> atReply, afterReads;
    bool refused = true;
    NSRect rect = NSZeroRect;
    AXUIElementCopyElementAtPositionWithReply(
        AXUIElementCreateSystemWide(), p.x, p.y, [&](AXError error, AXUIElementRef element) {
          atReply = accessibility_.questionsAsked();
          ASSERT_EQ(error, kAXErrorSuccess);
          refused = Inspector::lineageOfElementIncludesStringFromArray(element, kNonoUIElements);
          rect = Inspector::rectForAccessibilityElement(element);
          afterReads = accessibility_.questionsAsked();
        });
    ASSERT_TRUE(eventuallyTurningGLib([&] { return afterReads.has_value(); }));
    EXPECT_FALSE(refused);
    EXPECT_EQ(rect, client.frame("scrolled"));
    EXPECT_EQ(*afterReads, *atReply) << "the reads asked again";
    RecordProperty("questions_press_" + std::to_string(press), static_cast<int>(*atReply - before));
    if (press > 0) {
      EXPECT_LE(*atReply - before, 11u);
    }
  }
}

// The registry's list of applications is kept from one press to the next, and what it says of
// an application that joins counts: one started after a press is found.
TEST_F(AtSpiAccessibilityTest, AnApplicationStartedAfterAPressIsFound) {
  Client first(desktop_->a11y(), {"--class", "PellumFirstClient"});
  ASSERT_TRUE(reachable(first, "textview"));
  Client second(desktop_->a11y(), {"--class", "PellumSecondClient", "--position", "640", "0"});
  ASSERT_TRUE(reachable(second, "button"));
  EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
}

// A label among 5,000 children of one grid: the toolkit takes a while to find it, and it is
// found, not refused.
TEST_F(AtSpiAccessibilityTest, ALabelAmongFiveThousandIsFoundNotRefused) {
  Client client(desktop_->a11y(), {"--class", "PellumGridClient", "--labels", "5000"});
  // Registered once its text is found; the synchronous reads' bound is too short for the grid.
  ASSERT_TRUE(reachable(client, "textview"));
  pointAt(client.centre("label"));
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE(press);
    nextTurn();
    std::optional<bool> refused;
    NSRect rect = NSZeroRect;
    auto start = Clock::now();
    Inspector::inspectElementUnderMouseWithReply(kNonoUIElements, [&](bool includes, NSRect r) {
      refused = includes;
      rect = r;
    });
    double longest = longestTurnUntil([&] { return refused.has_value(); }, 5.0);
    std::printf("press %d: answered in %.1f ms, longest main-loop turn %.3f ms\n", press,
                millisecondsSince(start), longest);
    RecordProperty("answer_ms_" + std::to_string(press),
                   static_cast<int>(millisecondsSince(start)));
    RecordProperty("longest_turn_us_" + std::to_string(press), static_cast<int>(1000 * longest));
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(*refused);
    EXPECT_NE(rect, NSZeroRect) << "answered as a failure";
  }
}

// A grid of 5,000 children in each toolkit, listed in reading order (GTK 4, whose child-at-point
// answers nothing there, and Qt 5) or in its reverse (GTK 3, last-added first): the button
// half-way through is found among them and refused, and the label beside it is found and not.
TEST_F(AtSpiAccessibilityTest, AButtonAmongFiveThousandIsRefusedAndTheLabelBesideItIsNot) {
  for (const auto& [toolkit, program] :
       {std::pair<std::string, std::string>{"GTK 3", PELLUM_GRID_CLIENT},
        {"GTK 4", PELLUM_GRID_CLIENT_GTK4},
        {"Qt 5", PELLUM_GRID_CLIENT_QT5}}) {
    SCOPED_TRACE(toolkit);
    if (program.empty()) {
      std::printf("%s: its grid client was not built\n", toolkit.c_str());
      continue;
    }
    ChildProcess::Options options;
    options.argv = {program, "--widgets", "5000", "--class", "PellumGridOf5000"};
    options.environment = desktop_->a11y().environment();
    ChildProcess grid(options);
    ASSERT_TRUE(eventuallyTurningGLib(
        [&] { return grid.standardOutput().find("ready") != std::string::npos; }, 20.0))
        << grid.standardError();
    std::map<std::string, NSRect> frames = framesIn(grid.standardOutput());
    ASSERT_EQ(frames.count("label") + frames.count("button"), 2u) << grid.standardOutput();
    for (const auto& [widget, refusedThere] :
         {std::pair{"button", true}, std::pair{"label", false}}) {
      SCOPED_TRACE(widget);
      NSRect f = frames[widget];
      pointAt(NSPoint{NSMinX(f) + NSWidth(f) / 2, NSMinY(f) + NSHeight(f) / 2});
      std::optional<bool> refused;
      NSRect rect = NSZeroRect;
      // Asked again for a moment while the grid's first answers come in.
      for (int tries = 0; tries < 10 && (!refused || rect == NSZeroRect); ++tries) {
        nextTurn();
        refused.reset();
        Inspector::inspectElementUnderMouseWithReply(kNonoUIElements, [&](bool includes, NSRect r) {
          refused = includes;
          rect = r;
        });
        longestTurnUntil([&] { return refused.has_value(); }, 5.0);
      }
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(*refused, refusedThere);
      EXPECT_NE(rect, NSZeroRect) << "answered as a failure, not found";
      if (!refusedThere) {
        EXPECT_EQ(rect, f) << "another element than the label";
      }
    }
  }
}

// An application with 1,000 top-level windows: every press over its top window's text is
// answered, the first one too, and what is read of its windows is kept from one press to the
// next. A window made inactive and active again (as GTK says at every press without a window
// manager, for the agent's button grab) keeps it so.
TEST_F(AtSpiAccessibilityTest, OverAThousandWindowsOfOneApplicationEveryPressIsAnswered) {
  ChildProcess::Options options;
  options.argv = {PELLUM_GRID_CLIENT, "--windows", "1000", "--class", "PellumThousandWindows"};
  options.environment = desktop_->a11y().environment();
  ChildProcess client(options);
  ASSERT_TRUE(eventuallyTurningGLib(
      [&] { return client.standardOutput().find("ready") != std::string::npos; }, 90.0))
      << client.standardError();
  std::map<std::string, NSRect> frames = framesIn(client.standardOutput());
  ASSERT_EQ(frames.count("textview"), 1u) << client.standardOutput();
  NSRect text = frames["textview"];
  NSPoint p{NSMinX(text) + NSWidth(text) / 2, NSMinY(text) + NSHeight(text) / 2};
  pointAt(p);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  for (int press = 0; press < 3; ++press) {
    SCOPED_TRACE(press);
    if (press == 2) {
      // Another client's grab of the pointer takes the focus from the window and gives it back.
      XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask, GrabModeAsync,
                   GrabModeAsync, 0, 0, CurrentTime);
      XSync(display, False);
      longestTurnUntil([] { return false; }, 0.2);
      XUngrabPointer(display, CurrentTime);
      XSync(display, False);
      longestTurnUntil([] { return false; }, 0.2);
    }
    nextTurn();
    uint64_t before = accessibility_.questionsAsked();
    std::optional<AXError> answer;
    std::optional<uint64_t> asked;
    bool refused = true;
    NSRect rect = NSZeroRect;
    AXUIElementCopyElementAtPositionWithReply(
        AXUIElementCreateSystemWide(), p.x, p.y, [&](AXError error, AXUIElementRef element) {
          answer = error;
          asked = accessibility_.questionsAsked() - before;
          if (error == kAXErrorSuccess) {
            refused = Inspector::lineageOfElementIncludesStringFromArray(element, kNonoUIElements);
            rect = Inspector::rectForAccessibilityElement(element);
          }
        });
    longestTurnUntil([&] { return answer.has_value(); }, 5.0);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, kAXErrorSuccess);
    EXPECT_FALSE(refused);
    EXPECT_EQ(rect, text) << "another element than the top window's text";
    std::printf("press %d: %llu questions\n", press, static_cast<unsigned long long>(*asked));
    RecordProperty("questions_press_" + std::to_string(press), static_cast<int>(*asked));
    // What the descent asks (seven here), and no window read again (three more at least).
    if (press > 0) {
      EXPECT_LE(*asked, 8u) << "the windows were read again";
    }
  }
  XCloseDisplay(display);
}

// A stopped application elsewhere on the screen: a press over another's text is answered while
// the main loop stays free, and one over a window without a process (which may be any
// application's) ends within the hit test's bound. The longest turns are printed, not asserted.
TEST_F(AtSpiAccessibilityTest, AStoppedApplicationElsewhereCostsTheMainLoopNothing) {
  Client stopped(desktop_->a11y(), {"--class", "PellumStoppedElsewhere", "--position", "640", "0"});
  Client client(desktop_->a11y(), {"--class", "PellumAnsweringClient", "--position", "0", "300"});
  ASSERT_TRUE(reachable(stopped, "textview"));
  ASSERT_TRUE(reachable(client, "textview"));
  auto wish =
      startTk(desktop_->a11y(), "pellum-no-process",
              "wm geometry . 120x80+0+0\nlabel .l -text Tk\npack .l -fill both -expand 1\n");
  if (HasFailure()) return;
  stopped.process().sendSignal(SIGSTOP);

  struct Case {
    const char* where;
    const char* key;
    NSPoint point;
  };
  for (const Case& c : {Case{"another's text", "text", client.centre("textview")},
                        Case{"a window without a process", "no_process", NSPoint{60, 40}}}) {
    SCOPED_TRACE(c.where);
    pointAt(c.point);
    nextTurn();
    std::optional<AXError> answer;
    auto start = Clock::now();
    AXUIElementCopyElementAtPositionWithReply(
        AXUIElementCreateSystemWide(), c.point.x, c.point.y,
        [&](AXError error, AXUIElementRef) { answer = error; });
    double longest = longestTurnUntil([&] { return answer.has_value(); }, 5.0);
    double took = millisecondsSince(start);
    std::printf("%s: answered in %.1f ms, longest main-loop turn %.3f ms\n", c.where, took,
                longest);
    RecordProperty(std::string("longest_turn_us_") + c.key, static_cast<int>(1000 * longest));
    ASSERT_TRUE(answer.has_value());
    // Success, nothing there, or a failure that the watcher refuses: never left without answer.
    EXPECT_TRUE(*answer == kAXErrorSuccess || *answer == kAXErrorNoValue ||
                *answer == kAXErrorCannotComplete || *answer == kAXErrorFailure)
        << *answer;
    if (std::string(c.key) == "text") {
      EXPECT_EQ(*answer, kAXErrorSuccess);
    }
  }
  stopped.process().sendSignal(SIGCONT);
}

// The processes that a process started, as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

// The accessibility bus goes, killed under its launcher or ended with it, and a launcher with
// a bus of its own comes: while it is gone every press is refused, as a failure (not "nothing
// there", not access off), said once in the log; an application started on the new bus is
// found.
TEST_F(AtSpiAccessibilityTest,
       WhileTheAccessibilityBusIsGoneEveryPressIsRefusedAndOnTheNextOneApplicationsAreFound) {
  struct Going {
    const char* how;
    std::function<void()> take;
  };
  const Going ways[] = {
      {"the bus killed",
       [] {
         std::vector<pid_t> buses = childrenOf(desktop_->a11y().pid());
         ASSERT_FALSE(buses.empty());
         for (pid_t bus : buses) ASSERT_EQ(kill(bus, SIGKILL), 0);
       }},
      {"the launcher ended with its bus", [] { desktop_->endA11y(); }},
  };
  for (const Going& way : ways) {
    SCOPED_TRACE(way.how);
    size_t logged = log_.lines.size();
    {
      Client before(desktop_->a11y(), {"--class", "PellumBeforeClient"});
      ASSERT_TRUE(reachable(before, "textview"));
      EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));

      way.take();
      // Over the text too: what is there cannot be asked, and may be a button.
      for (const char* widget : {"button", "textview"}) {
        SCOPED_TRACE(widget);
        NSPoint p = before.centre(widget);
        pointAt(p);
        EXPECT_TRUE(eventuallyTurningGLib([] {
          return Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements);
        }));
        nextTurn();
        AXUIElementRef element;
        EXPECT_EQ(
            AXUIElementCopyElementAtPosition(AXUIElementCreateSystemWide(), p.x, p.y, &element),
            kAXErrorFailure);
        std::optional<bool> refused;
        Inspector::inspectElementUnderMouseWithReply(
            kNonoUIElements, [&](bool includes, NSRect) { refused = includes; });
        ASSERT_TRUE(eventuallyTurningGLib([&] { return refused.has_value(); }));
        EXPECT_TRUE(*refused);
        EXPECT_TRUE(AXAPIEnabled()) << "not being able to ask is not access off";
      }
      ASSERT_EQ(log_.lines.size(), logged + 1);
      EXPECT_TRUE(log_.lines[logged].starts_with("Accessibility: ")) << log_.lines[logged];
      EXPECT_NE(log_.lines[logged].find("refused"), std::string::npos) << log_.lines[logged];
    }

    // A new bus: its address is read afresh, and an application started on it is found.
    desktop_->endA11y();
    desktop_->startA11y();
    Client after(desktop_->a11y(), {"--class", "PellumAfterClient", "--position", "100", "50"});
    ASSERT_TRUE(reachable(after, "textview"));
    for (auto [widget, refusedThere] : {std::pair{"textview", false}, std::pair{"button", true}}) {
      SCOPED_TRACE(widget);
      pointAt(after.centre(widget));
      nextTurn();
      EXPECT_EQ(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements),
                refusedThere);
      std::optional<bool> refused;
      Inspector::inspectElementUnderMouseWithReply(
          kNonoUIElements, [&](bool includes, NSRect) { refused = includes; });
      ASSERT_TRUE(eventuallyTurningGLib([&] { return refused.has_value(); }));
      EXPECT_EQ(*refused, refusedThere);
    }
    ASSERT_EQ(log_.lines.size(), logged + 2);
    EXPECT_NE(log_.lines[logged + 1].find("answers again"), std::string::npos)
        << log_.lines[logged + 1];
  }
}

// The same controls in every toolkit, with the windows away from the screen's corner: GTK 4
// reports extents relative to its window, and answers nothing at many of its controls.
class ToolkitTest : public AtSpiAccessibilityTest,
                    public ::testing::WithParamInterface<ClientToolkit> {};

TEST_P(ToolkitTest, TheControlsAreRefusedAndTheTextIsNot) {
  if (!GetParam().built()) GTEST_SKIP() << GetParam().notBuilt();
  Client client(desktop_->a11y(), {"--class", "PellumToolkitClient", "--position", "150", "120"},
                GetParam().program);
  ASSERT_TRUE(reachable(client, "button"));
  struct Case {
    const char* widget;
    bool refused;
  };
  for (const Case& c : {Case{"button", true}, Case{"check", true}, Case{"radio2", true},
                        Case{"scale", true}, Case{"vscrollbar", true}, Case{"filemenu", true},
                        Case{"textview", false}, Case{"entry", false}}) {
    SCOPED_TRACE(c.widget);
    pointAt(client.centre(c.widget));
    nextTurn();
    AXUIElementRef element = elementUnderPointer();
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements),
              c.refused)
        << Inspector::lineageDescriptionOfUIElement(element);
    // What is measured lies where the widget is.
    EXPECT_TRUE(NSPointInRect(client.centre(c.widget), Inspector::rectForElementUnderMouse()))
        << Inspector::lineageDescriptionOfUIElement(element);
  }
}

// What is kept of an element from one press to the next follows what the application says: a
// window given a new title is seen with it at the next press.
TEST_P(ToolkitTest, ANewTitleIsSeenAtTheNextPress) {
  if (!GetParam().built()) GTEST_SKIP() << GetParam().notBuilt();
  Client client(
      desktop_->a11y(),
      {"--class", "PellumRetitledClient", "--title", "Old title", "--position", "150", "120"},
      GetParam().program);
  ASSERT_TRUE(reachable(client, "textview"));
  auto windowLine = [&] {
    nextTurn();
    std::vector<std::string> lineage = Inspector::lineageOfUIElement(elementUnderPointer());
    return lineage.size() > 1 ? lineage[1] : std::string();
  };
  EXPECT_EQ(windowLine(), "<AXWindow: Old title>");
  client.process().sendSignal(SIGUSR1);
  ASSERT_TRUE(eventuallyTurningGLib(
      [&] { return client.process().standardOutput().find("retitled") != std::string::npos; }));
  EXPECT_TRUE(
      eventuallyTurningGLib([&] { return windowLine() == "<AXWindow: Old title (changed)>"; }, 5.0))
      << windowLine();
}

TEST_P(ToolkitTest, AnOpenContextMenuIsAboveItsWindowAndRefused) {
  if (!GetParam().built()) GTEST_SKIP() << GetParam().notBuilt();
  Client client(desktop_->a11y(), {"--class", "PellumMenuClient", "--position", "150", "120"},
                GetParam().program);
  ASSERT_TRUE(reachable(client, "textview"));
  NSPoint p = client.centre("textview");
  XTestPresser other(desktop_->x.display());
  other.moveTo(static_cast<int>(p.x), static_cast<int>(p.y));
  other.press(3);
  other.release(3);
  ASSERT_TRUE(eventuallyTurningGLib([&] {
    return client.process().standardOutput().find("popup textview") != std::string::npos;
  }));
  // The menu opens just below and right of the pointer, over the text view. GTK 3 lists it as a
  // window of its own; GTK 4's popover and Qt's menu are pop-ups that the tree does not place.
  pointAt(NSPoint{p.x + 30, p.y + 12});
  EXPECT_TRUE(eventuallyTurningGLib([&] {
    return Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements);
  }));
  if (std::string(GetParam().name) == "GTK3") {
    EXPECT_TRUE(
        Inspector::lineageOfUIElement(elementUnderPointer()).back().starts_with("<AXMenuItem"));
  }
}

INSTANTIATE_TEST_SUITE_P(Toolkits, ToolkitTest, ::testing::ValuesIn(kClientToolkits),
                         [](const auto& info) { return std::string(info.param.name); });

// Containers whose extents say nothing of where their children are, children that overlap,
// and a window whose frame reads as invalid: the controls inside are refused all the same, and
// the text is not.
struct Layout {
  const char* name;
  std::vector<std::string> command;  // empty: not built
  std::vector<std::string> arguments;
  std::vector<std::pair<const char*, bool>> widgets;  // and whether a press there is refused
  bool overlayScrollBar = false;  // the vertical bar lies over the text, at its right edge
  friend void PrintTo(const Layout& l, std::ostream* out) { *out << l.name; }
};

std::vector<std::string> commandOf(const char* program) {
  return program[0] != '\0' ? std::vector<std::string>{program} : std::vector<std::string>{};
}

std::vector<std::string> swingCommand() {
  std::string classes = PELLUM_SWING_CLIENT_CLASSES;
  if (classes.empty()) return {};
  // Java takes its home from the account, not HOME, and keeps its performance data in /tmp
  // whatever TMPDIR says: both are pointed at the test's own folders or turned off.
  return {"java",
          "-Duser.home=" + std::string(getenv("HOME") != nullptr ? getenv("HOME") : "/nonexistent"),
          "-Djava.io.tmpdir=" + std::filesystem::temp_directory_path().string(),
          "-XX:-UsePerfData",
          "-cp",
          classes + ":" + PELLUM_ATK_WRAPPER_JAR,
          "-Djava.library.path=/usr/lib/x86_64-linux-gnu/jni",
          "-Djavax.accessibility.assistive_technologies=org.GNOME.Accessibility.AtkWrapper",
          "PellumSwingClient"};
}

const std::vector<std::pair<const char*, bool>> kControlsAndText = {
    {"button", true}, {"check", true},     {"radio2", true},
    {"scale", true},  {"textview", false}, {"entry", false}};

const Layout kLayouts[] = {
    {"GTK3NotebookTabsShown",
     commandOf(PELLUM_TEST_CLIENT),
     {"--layout", "notebook"},
     kControlsAndText},
    {"GTK3NotebookTabsHidden",
     commandOf(PELLUM_TEST_CLIENT),
     {"--layout", "notebook-hidden"},
     kControlsAndText},
    {"GTK3OverlayScrollBars",
     commandOf(PELLUM_TEST_CLIENT),
     {"--layout", "overlay"},
     {{"textview", false}},
     true},
    {"GTK4Stack", commandOf(PELLUM_TEST_CLIENT_GTK4), {"--layout", "stack"}, kControlsAndText},
    {"GTK4OverlayScrollBars",
     commandOf(PELLUM_TEST_CLIENT_GTK4),
     {"--layout", "overlay"},
     {{"textview", false}},
     true},
    {"SwingThroughTheAtkBridge", swingCommand(), {}, kControlsAndText},
};

class LayoutTest : public AtSpiAccessibilityTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(LayoutTest, TheControlsInsideAreRefusedAndTheTextIsNot) {
  const Layout& layout = GetParam();
  if (layout.command.empty()) GTEST_SKIP() << "its test client was not built";
  std::vector<std::string> arguments = layout.arguments;
  arguments.insert(arguments.end(), {"--class", "PellumLayoutClient", "--position", "150", "120"});
  Client client(desktop_->a11y(), layout.command, arguments);
  ASSERT_TRUE(reachable(client, "textview"));
  std::vector<std::pair<std::string, NSPoint>> points;
  for (const auto& [widget, refused] : layout.widgets)
    points.emplace_back(widget, client.centre(widget));
  if (layout.overlayScrollBar) {
    NSRect scrolled = client.frame("scrolled");
    points.emplace_back("overlay scroll bar",
                        NSPoint{NSMaxX(scrolled) - 2, NSMinY(scrolled) + NSHeight(scrolled) / 3});
  }
  for (size_t i = 0; i < points.size(); ++i) {
    bool refused = i < layout.widgets.size() ? layout.widgets[i].second : true;
    SCOPED_TRACE(points[i].first);
    pointAt(points[i].second);
    // A loaded machine can make one hit test run out of its budget: ask again for a moment.
    AXUIElementRef element = nullptr;
    for (int tries = 0; tries < 10 && element == nullptr; ++tries) {
      if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      nextTurn();
      element = elementUnderPointer();
    }
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements),
              refused)
        << Inspector::lineageDescriptionOfUIElement(element);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// A window of a toolkit without accessibility (Tk) over one with it: the press is over no
// element, not over what lies beneath.
TEST_F(AtSpiAccessibilityTest, AWindowWithoutAccessibilityHidesTheWindowBeneath) {
  Client client(desktop_->a11y(), {"--class", "PellumBeneathClient", "--position", "150", "120"});
  ASSERT_TRUE(reachable(client, "button"));
  NSPoint button = client.centre("button");
  auto wish = startTk(desktop_->a11y(), "pellum-beneath",
                      "wm geometry . 200x120+" + std::to_string(static_cast<int>(button.x) - 100) +
                          "+" + std::to_string(static_cast<int>(button.y) - 60) +
                          "\nbutton .b -text Tk\npack .b -fill both -expand 1\n");
  if (HasFailure()) return;
  pointAt(button);
  EXPECT_TRUE(eventuallyTurningGLib([&] {
    AXUIElementRef element;
    return AXUIElementCopyElementAtPosition(AXUIElementCreateSystemWide(), button.x, button.y,
                                            &element) == kAXErrorNoValue;
  }));
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
  // Beside the Tk window, the button beneath is still refused.
  pointAt(client.centre("check"));
  nextTurn();
  if (!NSPointInRect(client.centre("check"), NSMakeRect(button.x - 100, button.y - 60, 200, 120))) {
    EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements));
  }
}

}  // namespace
}  // namespace pellum::test
