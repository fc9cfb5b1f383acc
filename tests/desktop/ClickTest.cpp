// The whole agent on a real desktop: the real Pellum_bg on Xvfb, a private session bus with its
// accessibility bus, the GTK test client with its bridge on, and the test hand as the user. A
// long, motionless press becomes the client's context menu while the hand still holds the
// button; the rest of the road of a press shows in what the client reports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <gio/gio.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentDesktop.h"
#include "support/AgentLauncher.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/ProcessChildren.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

namespace pellum::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kDelay = 0.5;      // secondsUntilActivated in these tests
constexpr double kPatience = 10.0;  // what a real process gets to answer
constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void sleepUntil(int64_t micros) {
  std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(micros)));
}

class ClickTest : public ::testing::Test, protected AgentDesktop {
 protected:
  ClickTest() : AgentDesktop("click", kDelay) { agent = startAgent(); }
  ~ClickTest() override {
    hand.releaseAll();
    // The agent's release follows the user's within about 0.1 s.
    EXPECT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }))
        << "left pressed: " << std::hex << mask();
  }

  // Where a press in a widget goes: inside the text, clear of the scroll bars.
  std::pair<int, int> spotIn(const std::string& widget) {
    auto r = client.geometry(widget);
    if (widget == "textview") return {r.x + 60, r.y + 40};
    return {r.centerX(), r.centerY()};
  }

  // Presses the hand's button at (x, y); answers the press's time on the monotonic clock.
  int64_t pressAt(int x, int y) {
    hand.moveTo(x, y);
    hand.press(1);
    return nowMicros();
  }

  // Lets go, and waits two of the agent's samples: a press that follows sooner would be, to the
  // agent, the same press going on.
  void releaseAndPause() {
    hand.release(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The client's lines from `from` on that start with prefix.
  std::vector<std::string> linesFrom(size_t from, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : client.lines()) {
      if (line.index >= from && line.text.starts_with(prefix)) found.push_back(line.text);
    }
    return found;
  }
};

class ContextMenuTest : public ClickTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ContextMenuTest, ALongStillPressOpensTheMenuAndADragOntoAnItemChoosesIt) {
  const std::string widget = GetParam();
  auto [x, y] = spotIn(widget);
  size_t from = client.lineCount();
  int64_t pressed = pressAt(x, y);

  auto popup = client.waitForLine("popup " + widget, kPatience, from);
  ASSERT_TRUE(popup) << client.process().standardOutput();
  EXPECT_GE(popup->micros - pressed, kDelay * 1e6 - 1000) << "not before the delay";
  // Only the secondary press, at the spot, with the hand still down: the client never saw the
  // primary one, which the agent held back until it became the click.
  EXPECT_EQ(linesFrom(from, "press " + widget),
            (std::vector<std::string>{"press " + widget + " 3 " + std::to_string(x) + " " +
                                      std::to_string(y)}));
  EXPECT_EQ(linesFrom(from, "release " + widget), std::vector<std::string>{});
  EXPECT_EQ(mask() & kButtons, Button3Mask);
  // No key of the agent's own comes with it: Control would change what the button means.
  EXPECT_EQ(linesFrom(from, "modifiers"), std::vector<std::string>{});

  ASSERT_TRUE(client.waitForLine("item Select", kPatience, from));
  auto items = client.menuItems(from);
  ASSERT_EQ(items.count("Select _All"), 1u) << client.process().standardOutput();
  auto item = items["Select _All"];
  // A drag in a few steps onto the item, as a hand makes it.
  for (int step = 1; step <= 4; ++step) {
    hand.moveTo(x + (item.centerX() - x) * step / 4, y + (item.centerY() - y) * step / 4);
  }
  hand.release(1);
  EXPECT_TRUE(client.waitForLine("activate Select _All", kPatience, from))
      << client.process().standardOutput();
  EXPECT_EQ(linesFrom(from, "activate").size(), 1u);
}

TEST_P(ContextMenuTest, AReleaseWithoutMovingChoosesNothing) {
  const std::string widget = GetParam();
  auto [x, y] = spotIn(widget);
  size_t from = client.lineCount();
  pressAt(x, y);
  ASSERT_TRUE(client.waitForLine("item Select", kPatience, from));
  hand.release(1);
  // The agent's release comes at its next check after the hand's.
  ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
  XSync(hand.display(), False);
  EXPECT_EQ(linesFrom(from, "activate"), std::vector<std::string>{});

  // Closed, or still open and usable.
  if (!client.findLine("menu closed", from)) {
    auto item = client.menuItems(from)["Select _All"];
    hand.moveTo(item.centerX(), item.centerY());
    hand.press(1);
    hand.release(1);
    EXPECT_TRUE(client.waitForLine("activate Select _All", kPatience, from));
  }
}

INSTANTIATE_TEST_SUITE_P(TextViewAndEntry, ContextMenuTest, ::testing::Values("textview", "entry"));

struct Motion {
  double at;   // seconds after the press
  int dx, dy;  // from the press's spot
};
struct MotionCase {
  const char* name;
  std::vector<Motion> moves;
  double earliest, latest;  // when the menu may come, seconds after the press
};

TEST_F(ClickTest, AMoveAtTheEndOfTheWaitProlongsItAndATremorDoesNotStopTheClick) {
  // Prolonged: twice the delay plus the age at the check, never before 2.0 s of age.
  const std::vector<MotionCase> cases = {
      {"still", {}, kDelay, kDelay + 1.0},
      {"a one-pixel tremor, back before the end",
       {{0.15, 1, 0}, {0.3, 0, 0}},
       kDelay,
       kDelay + 1.0},
      {"two pixels late in the wait", {{0.35, 2, 0}}, 2.0, 4.0},
      {"one pixel late in the wait, staying", {{0.35, 0, 1}}, 2.0, 4.0},
  };
  for (const MotionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [x, y] = spotIn("textview");
    size_t from = client.lineCount();
    int64_t pressed = pressAt(x, y);
    for (const Motion& m : c.moves) {
      sleepUntil(pressed + static_cast<int64_t>(m.at * 1e6));
      hand.moveTo(x + m.dx, y + m.dy);
    }
    auto popup = client.waitForLine("popup textview", c.latest + 2.0, from);
    ASSERT_TRUE(popup);
    double after = (popup->micros - pressed) / 1e6;
    EXPECT_GE(after, c.earliest - 0.005);
    EXPECT_LE(after, c.latest);
    // Out of the menu, so that the next press starts afresh.
    releaseAndPause();
    ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    hand.keyDown("Escape");
    hand.keyUp("Escape");
    ASSERT_TRUE(client.waitForLine("menu closed", kPatience, from));
  }
}

TEST_F(ClickTest, WithNoSettingsFileAClickAndADragStayWhatTheyAreAndAHoldOpensTheMenu) {
  agent.reset();
  fs::remove(folder + "/defaults/com.vantorel.pellum.plist");
  agent = startAgent();
  auto [x, y] = spotIn("textview");

  // A click of a tenth of a second.
  size_t from = client.lineCount();
  pressAt(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  releaseAndPause();
  ASSERT_TRUE(client.waitForLine("release textview 1", kPatience, from));
  // A drag-select that rests a moment before it moves, as a hand does.
  pressAt(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int step = 1; step <= 10; ++step) {
    hand.moveTo(x + 20 * step, y + 4 * step);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  releaseAndPause();
  // Long enough for a click to have come at the default delay had either counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(linesFrom(from, "press textview"),
            (std::vector<std::string>{
                "press textview 1 " + std::to_string(x) + " " + std::to_string(y),
                "press textview 1 " + std::to_string(x) + " " + std::to_string(y)}));
  EXPECT_FALSE(client.findLine("popup", from));

  // A hold of 1.9 s: the context menu, at the default 1.5 s.
  from = client.lineCount();
  int64_t pressed = pressAt(x, y);
  auto popup = client.waitForLine("popup textview", 1.9, from);
  ASSERT_TRUE(popup) << client.process().standardOutput();
  EXPECT_GE(popup->micros - pressed, 1.5e6 - 1000);
  std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(pressed + 1900000)));
  hand.release(1);
  // Said once, however many presses read the setting.
  std::string log = agent->standardError();
  const std::string line = "secondsUntilActivated is not set; using 1.5 s";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST_F(ClickTest, SuperAndShiftHeldHoldTheClickBackUntilTheyAreLetGo) {
  auto [x, y] = spotIn("textview");
  hand.keyDown("Super_L");
  hand.keyDown("Shift_L");
  size_t from = client.lineCount();
  pressAt(x, y);
  // Three times the delay, and nothing.
  EXPECT_FALSE(client.waitForLine("press textview 3", 3 * kDelay, from));
  EXPECT_EQ(mask() & kButtons, Button1Mask);
  // The refusal lifts with the keys, while the button is still held.
  hand.keyUp("Shift_L");
  hand.keyUp("Super_L");
  EXPECT_TRUE(client.waitForLine("popup textview", kPatience, from));
}

// The same client in each toolkit: GTK 3 (the fixture's own) and its GTK 4 and Qt 5 twins,
// which come up at the right of it, on top.
class ToolkitClickTest : public ClickTest, public ::testing::WithParamInterface<ClientToolkit> {
 protected:
  bool isGtk3() const { return std::strcmp(GetParam().name, "GTK3") == 0; }
  GtkTestClient& toolkitClient() {
    if (isGtk3()) return client;
    if (!other) {
      other = std::make_unique<GtkTestClient>(
          server.display(), a11y.environment(),
          std::vector<std::string>{"--position", "640", "0", "--class", "PellumToolkitClient"},
          GetParam().program);
      if (!other->waitUntilReady()) ADD_FAILURE() << other->process().standardError();
    }
    return *other;
  }
  // Where a press on a control goes.
  std::pair<int, int> spotOn(GtkTestClient& c, const std::string& widget) {
    if (widget == "textview") {
      auto r = c.geometry(widget);
      return {r.x + 60, r.y + 40};
    }
    if (widget == "vscrollbar" && isGtk3()) {
      // GTK 3's bar fills the scrolled window's right edge beside the text.
      auto scrolled = c.geometry("scrolled");
      auto text = c.geometry("textview");
      return {(text.x + text.width + scrolled.x + scrolled.width) / 2, text.y + text.height / 2};
    }
    auto r = c.geometry(widget);
    return {r.centerX(), r.centerY()};
  }
  // Out of a context menu or an open menu of the menu bar.
  void escape() {
    for (int i = 0; i < 2; ++i) {
      hand.keyDown("Escape");
      hand.keyUp("Escape");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::unique_ptr<GtkTestClient> other;
};

TEST_P(ToolkitClickTest, NoSecondaryPressNorActivationOverTheControlsAndTheTextGetsItsMenu) {
  if (!GetParam().built()) GTEST_SKIP() << GetParam().notBuilt();
  GtkTestClient& c = toolkitClient();
  const std::string name = GetParam().name;

  // In the text the menu opens while the hand still holds the button. A client that has just
  // come up may not be on the accessibility bus yet, and is refused until it is: a few tries.
  auto [tx, ty] = spotOn(c, "textview");
  std::optional<GtkTestClient::Line> popup;
  for (int attempt = 0; attempt < 5 && !popup; ++attempt) {
    size_t from = c.lineCount();
    pressAt(tx, ty);
    popup = c.waitForLine("popup textview", 3 * kDelay, from);
    if (popup) {
      EXPECT_EQ(mask() & kButtons, Button3Mask);
    }
    releaseAndPause();
    ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    escape();
  }
  ASSERT_TRUE(popup) << c.process().standardOutput();

  struct Case {
    const char* widget;
    const char* click;  // what a normal click gives, if anything
  };
  // The menu bar last: its menu stays open after the press.
  for (const Case& k : {Case{"button", "clicked button"}, Case{"check", "toggled check on"},
                        Case{"radio2", "toggled radio2 on"}, Case{"scale", nullptr},
                        Case{"vscrollbar", nullptr}, Case{"filemenu", nullptr}}) {
    SCOPED_TRACE(k.widget);
    auto [x, y] = spotOn(c, k.widget);
    size_t from = c.lineCount();
    pressAt(x, y);
    EXPECT_FALSE(c.waitForLine("press " + std::string(k.widget) + " 3", 3 * kDelay, from));
    EXPECT_EQ(mask() & Button3Mask, 0u);
    // Not activated while the hand still holds it: the agent's posting ended no press.
    if (k.click != nullptr) {
      EXPECT_FALSE(c.findLine(k.click, from));
    }
    releaseAndPause();
    if (k.click != nullptr) {
      EXPECT_TRUE(c.waitForLine(k.click, kPatience, from));
    }
    EXPECT_FALSE(c.findLine("popup", from));
  }
  escape();
}

INSTANTIATE_TEST_SUITE_P(Toolkits, ToolkitClickTest, ::testing::ValuesIn(kClientToolkits),
                         [](const auto& info) { return std::string(info.param.name); });

// A notebook with its tabs hidden reports (-1,-1,-1,-1) for the tab that holds its page: the
// button on the page is still no place to click, and the entry beside it gets its menu.
TEST_F(ClickTest, InsideANotebookPageTheButtonIsNotClickedAndTheEntryGetsItsMenu) {
  GtkTestClient tabbed(
      server.display(), a11y.environment(),
      {"--position", "640", "0", "--class", "PellumTabbedClient", "--layout", "notebook-hidden"});
  ASSERT_TRUE(tabbed.waitUntilReady());
  auto entry = tabbed.geometry("entry");
  std::optional<GtkTestClient::Line> popup;
  // Refused until the client is on the accessibility bus: a few tries.
  for (int attempt = 0; attempt < 5 && !popup; ++attempt) {
    size_t from = tabbed.lineCount();
    pressAt(entry.x + 20, entry.centerY());
    popup = tabbed.waitForLine("popup entry", 3 * kDelay, from);
    releaseAndPause();
    ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    for (int i = 0; i < 2; ++i) {
      hand.keyDown("Escape");
      hand.keyUp("Escape");
    }
    ASSERT_TRUE(tabbed.waitForLine("menu closed entry", kPatience, from) || !popup);
  }
  ASSERT_TRUE(popup) << tabbed.process().standardOutput();

  auto button = tabbed.geometry("button");
  size_t from = tabbed.lineCount();
  pressAt(button.centerX(), button.centerY());
  EXPECT_FALSE(tabbed.waitForLine("press button 3", 3 * kDelay, from));
  EXPECT_FALSE(tabbed.findLine("clicked button", from));
  releaseAndPause();
  EXPECT_TRUE(tabbed.waitForLine("clicked button", kPatience, from));
}

// The accessibility bus's launcher killed: the agent cannot ask what is under a press, so it
// clicks nowhere, over the text too, and its log says so once. A launcher with a bus of its own
// started again: an application started on it gets its menu, and its button no click.
TEST_F(ClickTest, WithTheAccessibilityBusKilledNoPressIsClickedAndOnANewOneTheNextAppGetsItsMenu) {
  auto [tx, ty] = spotIn("textview");
  size_t from = client.lineCount();
  pressAt(tx, ty);
  ASSERT_TRUE(client.waitForLine("popup textview", kPatience, from));
  releaseAndPause();
  for (int i = 0; i < 2; ++i) {
    hand.keyDown("Escape");
    hand.keyUp("Escape");
  }
  ASSERT_TRUE(client.waitForLine("menu closed textview", kPatience, from));

  ASSERT_EQ(kill(a11y.pid(), SIGKILL), 0);
  for (const char* widget : {"button", "textview"}) {
    SCOPED_TRACE(widget);
    auto [x, y] = spotIn(widget);
    from = client.lineCount();
    pressAt(x, y);
    EXPECT_FALSE(client.waitForLine(std::string("press ") + widget + " 3", 3 * kDelay, from));
    EXPECT_EQ(mask() & Button3Mask, 0u);
    releaseAndPause();
  }
  std::string log = agent->standardError();
  size_t first = log.find("Accessibility: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Accessibility: ", first + 1), std::string::npos) << log;

  // The killed launcher left its address on the root window; the new one publishes its own.
  {
    Display* d = XOpenDisplay(server.display().c_str());
    ASSERT_NE(d, nullptr);
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "AT_SPI_BUS", False));
    XCloseDisplay(d);
  }
  AtSpiSession again(server.display(), bus.address());
  GtkTestClient after(server.display(), again.environment(),
                      {"--position", "700", "0", "--class", "PellumAfterClient"});
  ASSERT_TRUE(after.waitUntilReady());
  auto text = after.geometry("textview");
  from = after.lineCount();
  pressAt(text.x + 60, text.y + 40);
  EXPECT_TRUE(after.waitForLine("popup textview", kPatience, from))
      << after.process().standardOutput() << agent->standardError();
  releaseAndPause();
  hand.keyDown("Escape");
  hand.keyUp("Escape");
  ASSERT_TRUE(after.waitForLine("menu closed", kPatience, from));
  auto button = after.geometry("button");
  from = after.lineCount();
  pressAt(button.centerX(), button.centerY());
  EXPECT_FALSE(after.waitForLine("press button 3", 3 * kDelay, from));
  EXPECT_EQ(mask() & Button3Mask, 0u);
  releaseAndPause();
  log = agent->standardError();
  EXPECT_NE(log.find("Accessibility: the accessibility bus answers again", first),
            std::string::npos)
      << log;
}

TEST_F(ClickTest, AHungClientElsewhereChangesNothingAndOneUnderThePointerGetsNoClick) {
  GtkTestClient hung(server.display(), a11y.environment(),
                     {"--position", "640", "0", "--class", "PellumHungClient"});
  ASSERT_TRUE(hung.waitUntilReady());
  hung.process().sendSignal(SIGSTOP);

  auto button = client.geometry("button");
  size_t from = client.lineCount();
  pressAt(button.centerX(), button.centerY());
  EXPECT_FALSE(client.waitForLine("press button 3", 3 * kDelay, from));
  EXPECT_FALSE(client.findLine("clicked button", from));
  releaseAndPause();
  EXPECT_TRUE(client.waitForLine("clicked button", kPatience, from));

  auto [x, y] = spotIn("textview");
  from = client.lineCount();
  pressAt(x, y);
  EXPECT_TRUE(client.waitForLine("popup textview", kPatience, from));
  releaseAndPause();
  hand.keyDown("Escape");
  hand.keyUp("Escape");
  ASSERT_TRUE(client.waitForLine("menu closed", kPatience, from));

  // Over the hung client's own text: nothing is known there, so nothing is pressed.
  auto text = hung.geometry("textview");
  pressAt(text.x + 60, text.y + 40);
  std::this_thread::sleep_for(std::chrono::duration<double>(3 * kDelay));
  EXPECT_EQ(mask() & kButtons, Button1Mask);
  releaseAndPause();
  // The agent must sample the button up between the two presses; on a loaded machine its
  // samples come late.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // And the agent goes on answering for the others.
  from = client.lineCount();
  pressAt(x, y);
  EXPECT_TRUE(client.waitForLine("popup textview", kPatience, from))
      << client.process().standardOutput() << agent->standardError();
  releaseAndPause();
  hung.process().sendSignal(SIGCONT);
}

// Voluntary context switches of each thread of a process, by thread id: each one is a sleep
// that something ended, so their growth counts the process's wake-ups.
std::map<std::string, long> voluntarySwitches(pid_t pid) {
  std::map<std::string, long> counts;
  std::error_code ignored;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        counts[task.path().filename()] = std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return counts;
}

long wakeUpsBetween(const std::map<std::string, long>& before,
                    const std::map<std::string, long>& after) {
  long total = 0;
  for (const auto& [thread, count] : after) {
    auto it = before.find(thread);
    total += count - (it != before.end() ? it->second : 0);
  }
  return total;
}

TEST_F(ClickTest, AnIdleAgentSleepsWithAWindowOpenAndAPressAfterwardsStillOpensTheMenu) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up is not idling
  auto before = voluntarySwitches(agent->pid());
  ASSERT_FALSE(before.empty());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long wakeUps = wakeUpsBetween(before, voluntarySwitches(agent->pid()));
  RecordProperty("wake_ups_in_10_s", std::to_string(wakeUps));
  // The path check every 8 s wakes it; the poll, the accessibility bus and the window do not.
  EXPECT_LE(wakeUps, 10);

  auto [x, y] = spotIn("textview");
  size_t from = client.lineCount();
  int64_t pressed = pressAt(x, y);
  auto popup = client.waitForLine("popup textview", kPatience, from);
  ASSERT_TRUE(popup) << client.process().standardOutput();
  EXPECT_GE(popup->micros - pressed, kDelay * 1e6 - 1000) << "not before the delay";
  EXPECT_EQ(mask() & kButtons, Button3Mask) << "while the hand holds the button";
  ASSERT_TRUE(client.waitForLine("item Select", kPatience, from));
}

// A signal while the synthetic secondary button is down: SIGTERM, SIGINT and SIGHUP end the
// agent as a quit request does, and it releases what it pressed on its way out.
struct Ending {
  int signal;
  int status;  // the agent's exit status, or 128 + the signal that ended it
};
void PrintTo(const Ending& e, std::ostream* out) {
  *out << sigabbrev_np(e.signal);
}
class EndingTest : public ClickTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingTest, NothingStaysPressedWhenTheAgentIsEndedDuringAClick) {
  auto [x, y] = spotIn("textview");
  size_t from = client.lineCount();
  pressAt(x, y);
  ASSERT_TRUE(client.waitForLine("popup textview", kPatience, from));
  ASSERT_EQ(mask() & kButtons, Button3Mask);

  agent->sendSignal(GetParam().signal);
  EXPECT_EQ(agent->waitForExit(kPatience), GetParam().status) << agent->standardError();
  EXPECT_EQ(mask() & kButtons, 0u) << "with the hand still down";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingTest,
                         ::testing::Values(Ending{SIGTERM, 0}, Ending{SIGINT, 0},
                                           Ending{SIGHUP, 0}),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param.signal));
                         });

// An agent that ends at once (SIGKILL, a crash, SIGQUIT) or stops: its press holder lets go of
// the secondary button instead, at the user's let-go, as the agent would have: at once for an
// agent that is gone, past its bound for a stopped one.
class UncaughtEndingTest : public ClickTest, public ::testing::WithParamInterface<int> {};

TEST_P(UncaughtEndingTest, NoButtonIsDownASecondAfterTheUserLetsGo) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes SIGSEGV for itself and ends the process with its report instead.
  if (GetParam() == SIGSEGV) GTEST_SKIP() << "SIGSEGV belongs to AddressSanitizer here";
#endif
  auto [x, y] = spotIn("textview");
  size_t from = client.lineCount();
  pressAt(x, y);
  ASSERT_TRUE(client.waitForLine("popup textview", kPatience, from));
  ASSERT_EQ(mask() & kButtons, Button3Mask);
  agent->sendSignal(GetParam());
  if (GetParam() != SIGSTOP) {
    ASSERT_EQ(agent->waitForExit(kPatience), 128 + GetParam());
  }
  // Still held past the watcher's bound: nothing is let go of under the user's hand.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(mask() & kButtons, Button3Mask);
  hand.release(1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  XSync(hand.display(), False);
  EXPECT_EQ(mask() & kButtons, 0u);
  // A click closes the menu, if the release left it open as a real secondary button does, and
  // the next one is a click again.
  hand.press(1);
  hand.release(1);
  ASSERT_TRUE(client.waitForLine("menu closed", kPatience, from));
  from = client.lineCount();
  hand.press(1);
  hand.release(1);
  EXPECT_TRUE(client.waitForLine("release textview 1", kPatience, from))
      << client.process().standardOutput();
  if (GetParam() == SIGSTOP) {
    agent->sendSignal(SIGCONT);
    // Going on, it releases only what is up already.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mask() & kButtons, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, UncaughtEndingTest,
                         ::testing::Values(SIGKILL, SIGSTOP, SIGQUIT, SIGSEGV),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The buttons that the XTEST slave pointer holds: what XTest clients, the agent among them,
// pressed and did not release.
std::vector<int> xtestButtonsDown(Display* display) {
  std::vector<int> down;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != XISlavePointer || std::strstr(devices[i].name, "XTEST") == nullptr) {
      continue;
    }
    XDevice* device = XOpenDevice(display, devices[i].deviceid);
    if (device == nullptr) continue;
    if (XDeviceState* state = XQueryDeviceState(display, device)) {
      XInputClass* cls = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (cls->c_class == ButtonClass) {
          auto* buttons = reinterpret_cast<XButtonState*>(cls);
          for (int b = 1; b <= buttons->num_buttons && b < 256; ++b) {
            if (buttons->buttons[b / 8] & (1 << (b % 8))) down.push_back(b);
          }
        }
        cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(display, device);
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return down;
}

// The preferences window watches the agent's name: when the agent is gone it releases what the
// agent's posting may have left down (the primary and secondary buttons, the modifiers), at the
// user's let-go. Shown on its own here: the agent's release watcher is killed first, so that
// nothing else of the agent's is left to release the secondary button of an open menu.
class WindowAfterTheAgentTest : public ::testing::Test, protected AgentDesktop {
 protected:
  WindowAfterTheAgentTest() : AgentDesktop("window-release", kDelay) {}
  ~WindowAfterTheAgentTest() override { hand.releaseAll(); }
};

TEST_F(WindowAfterTheAgentTest, AKilledAgentsSecondaryButtonIsReleasedByTheWindowAtTheLetGo) {
  ChildProcess::Options options;
  options.argv = {std::string(PELLUM_BINARY_DIR) + "/bin/pellum-preferences",
                  std::string(PELLUM_BINARY_DIR) + "/Pellum.prefPane"};
  options.environment = agentEnvironment();
  ChildProcess window(options);
  // The window records its version before anything else, and asks an agent of another version
  // to quit: the agent is started once that is done, and once the window watches its name.
  std::string domain = folder + "/defaults/com.vantorel.pellum.plist";
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(domain);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("currentVersion") != std::string::npos;
      },
      kPatience))
      << window.standardError();
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  auto watching = [&] {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr, G_VARIANT_TYPE("(a{sas})"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    std::string all = g_variant_print(reply, FALSE);
    g_variant_unref(reply);
    return all.find("arg0='org.pellum.Agent'") != std::string::npos;
  };
  EXPECT_TRUE(eventually(watching, kPatience));
  g_object_unref(connection);
  agent = startAgent();

  auto r = client.geometry("textview");
  hand.moveTo(r.x + 60, r.y + 40);
  size_t from = client.lineCount();
  hand.press(1);
  ASSERT_TRUE(client.waitForLine("popup textview", kPatience, from));
  ASSERT_EQ(mask() & kButtons, Button3Mask);
  std::vector<pid_t> watchers = childrenNamed(agent->pid(), "Pellum_bg-watch");
  ASSERT_EQ(watchers.size(), 1u);
  kill(watchers[0], SIGKILL);
  agent->sendSignal(SIGKILL);
  ASSERT_EQ(agent->waitForExit(kPatience), 128 + SIGKILL);
  // Nothing is let go of under the user's hand.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(xtestButtonsDown(hand.display()), std::vector<int>{3});
  hand.release(1);
  EXPECT_TRUE(eventually([&] { return xtestButtonsDown(hand.display()).empty(); }, kPatience))
      << window.standardError();
  EXPECT_EQ(mask() & kButtons, 0u);
  // A click closes the menu, and the next one is a click again.
  hand.press(1);
  hand.release(1);
  ASSERT_TRUE(client.waitForLine("menu closed", kPatience, from));
  from = client.lineCount();
  hand.press(1);
  hand.release(1);
  EXPECT_TRUE(client.waitForLine("release textview 1", kPatience, from))
      << client.process().standardOutput();
  EXPECT_TRUE(window.running()) << window.standardError();
}

}  // namespace
}  // namespace pellum::test
