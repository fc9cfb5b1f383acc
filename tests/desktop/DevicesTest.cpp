// The real agent with a pen and a finger: the absolute pointer and the touchscreen of X.Org's
// inputtest driver on the Xorg dummy server, a real GTK 3 client. A pen's long press on text
// opens the menu while held, through the tremor every pen has, and the text never sees the
// press; a pen that moves hands its press on at once. A finger held still gets the menu at the
// lift; its taps and drags reach the application as made.
// Needs root, Xorg, xrandr and the dummy and inputtest drivers; skipped without them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentLauncher.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/XorgDummyServer.h"

namespace pellum::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kDelay = 0.5;
constexpr double kPatience = 10.0;

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

class DevicesTest : public ::testing::Test {
 protected:
  virtual const char* clientProgram() const { return PELLUM_TEST_CLIENT; }
  void SetUp() override {
    if (!XorgDummyServer::available()) {
      GTEST_SKIP() << "needs root, Xorg, xrandr and the dummy and inputtest drivers "
                      "(xserver-xorg-core, xserver-xorg-video-dummy, x11-xserver-utils)";
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellum-devices-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ + "/defaults");
    writeAgentDefaults(folder_ + "/defaults", kDelay);
    server_ = std::make_unique<XorgDummyServer>(
        XorgDummyServer::Options{.pointers = 1, .touch = true, .pen = true});
    bus_ = std::make_unique<SessionBus>();
    a11y_ = std::make_unique<AtSpiSession>(server_->display(), bus_->address());
    client_ = std::make_unique<GtkTestClient>(server_->display(), a11y_->environment(),
                                              std::vector<std::string>{}, clientProgram());
    ASSERT_TRUE(client_->waitUntilReady()) << client_->process().standardError();
    auto environment = a11y_->environment();
    environment.push_back({"PELLUM_DEFAULTS_DIR", folder_ + "/defaults"});
    environment.push_back({"XDG_CONFIG_HOME", folder_ + "/config"});
    environment.push_back({"DBUS_SESSION_BUS_ADDRESS", bus_->address()});
    agentEnvironment_ = environment;
    agent_ = startAgent(bus_->address(), environment);
  }
  void TearDown() override {
    agent_.reset();
    client_.reset();
    a11y_.reset();
    bus_.reset();
    server_.reset();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  GtkTestClient& client() { return *client_; }
  XorgDummyServer& server() { return *server_; }
  // A spot in the text, and the button's centre.
  std::pair<int, int> inText() {
    auto r = client().geometry("textview");
    return {r.x + 60, r.y + 40};
  }
  std::pair<int, int> onButton() {
    auto r = client().geometry("button");
    return {r.centerX(), r.centerY()};
  }
  // Lines of the text view that show a primary press or a touch reaching it.
  std::vector<std::string> textSawPrimary(size_t from) {
    std::vector<std::string> found;
    for (const auto& line : client().lines()) {
      if (line.index < from) continue;
      if (line.text.starts_with("press textview 1") ||
          line.text.starts_with("touch begin textview"))
        found.push_back(line.text);
    }
    return found;
  }
  // Waits past two of the agent's samples, so that the next press is a press of its own.
  void rest() { pause(150); }

 protected:
  std::string folder_;
  std::unique_ptr<XorgDummyServer> server_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<AtSpiSession> a11y_;
  std::unique_ptr<GtkTestClient> client_;
  std::unique_ptr<ChildProcess> agent_;
  AtSpiSession::Environment agentEnvironment_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// A tap, a second finger and a drag reach the application as without the agent, and get no
// click: the text sees the same touches either way. (GTK 3's scrolled window, kinetic
// scrolling, holds a touch back from the text until it lifts or half a second has passed, takes
// a drag for itself, and gives the text only the second finger of two.)
TEST_F(DevicesTest, ATapASecondFingerAndADragReachTheApplicationAsWithoutTheAgent) {
  auto [x, y] = inText();
  InputTestDevice& finger = server().touch();
  struct Gesture {
    const char* name;
    void (*make)(InputTestDevice&, int, int);
  };
  const Gesture gestures[] = {
      {"a tap",
       [](InputTestDevice& f, int x, int y) {
         f.touchBegin(1, x, y);
         pause(60);
         f.touchEnd(1);
       }},
      {"a second finger",
       [](InputTestDevice& f, int x, int y) {
         f.touchBegin(1, x, y);
         pause(30);
         f.touchBegin(2, x + 40, y);
         pause(30);
         f.touchEnd(2);
         f.touchEnd(1);
       }},
      {"a drag",
       [](InputTestDevice& f, int x, int y) {
         f.touchBegin(1, x, y);
         for (int step = 1; step <= 10; ++step) {
           f.touchUpdate(1, x + 3 * step, y);
           pause(10);
         }
         f.touchEnd(1);
       }},
  };
  // What the text saw of each gesture: its lines without their times.
  auto seen = [&](const Gesture& gesture) {
    size_t from = client().lineCount();
    gesture.make(finger, x, y);
    pause(static_cast<int>(kDelay * 1000 * 2));
    std::string lines;
    for (const auto& line : client().lines()) {
      if (line.index < from || line.text.find("textview") == std::string::npos) continue;
      lines += line.text.substr(0, line.text.find(" @")) + "\n";
    }
    rest();
    return lines;
  };
  agent_.reset();
  std::vector<std::string> without;
  for (const auto& gesture : gestures) without.push_back(seen(gesture));
  agent_ = startAgent(bus_->address(), agentEnvironment_);
  pause(500);
  for (size_t i = 0; i < std::size(gestures); ++i) {
    SCOPED_TRACE(gestures[i].name);
    EXPECT_EQ(seen(gestures[i]), without[i]);
  }
  EXPECT_NE(without[0], "") << "the tap never reached the text";
}

TEST_F(DevicesTest, AFingerOnAButtonReachesItAtOnceAndATapClicksIt) {
  auto [x, y] = onButton();
  InputTestDevice& finger = server().touch();
  size_t from = client().lineCount();
  int64_t touched = nowMicros();
  finger.touchBegin(1, x, y);
  auto press = client().waitForLine("press button 1", kPatience, from);
  ASSERT_TRUE(press) << client().process().standardOutput();
  EXPECT_LT(press->micros - touched, kDelay * 1e6 / 2) << "held until late";
  finger.touchEnd(1);
  EXPECT_TRUE(client().waitForLine("clicked button", kPatience, from));
  rest();
  from = client().lineCount();
  finger.touchBegin(1, x, y);
  pause(60);
  finger.touchEnd(1);
  EXPECT_TRUE(client().waitForLine("clicked button", kPatience, from))
      << client().process().standardOutput();
  EXPECT_FALSE(client().findLine("popup", from));
}

// The same pen on each toolkit's text.
class PenTest : public DevicesTest, public ::testing::WithParamInterface<ClientToolkit> {
 protected:
  const char* clientProgram() const override { return GetParam().program; }
  void SetUp() override {
    if (!GetParam().built()) GTEST_SKIP() << GetParam().notBuilt();
    DevicesTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Toolkits, PenTest, ::testing::ValuesIn(kClientToolkits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PenTest, APenThatJittersBelowAPixelOpensTheMenuAndTheTextNeverSeesThePress) {
  auto [x, y] = inText();
  InputTestDevice& pen = server().pen();
  for (double jitter : {0.3, 1.0}) {
    SCOPED_TRACE("jitter of " + std::to_string(jitter) + " px");
    size_t from = client().lineCount();
    pen.moveTo(x, y);
    pen.press(1, x, y);
    auto end = Clock::now() + std::chrono::seconds(static_cast<int>(kPatience));
    bool shown = false;
    for (int i = 0; !shown && Clock::now() < end; ++i) {
      pen.moveTo(x + (i % 2 == 0 ? jitter : 0), y + (i % 4 == 1 ? jitter : 0));
      shown = client().findLine("popup textview", from).has_value();
      pause(30);
    }
    ASSERT_TRUE(shown) << client().process().standardOutput();
    pen.release(1, x, y);
    pause(300);
    EXPECT_EQ(joined(textSawPrimary(from)), "") << "a primary click before the menu";
    // The menu goes with a click elsewhere, as a user would close it.
    pen.press(1, x + 200, y + 150);
    pen.release(1, x + 200, y + 150);
    pause(400);
    rest();
  }
}

// A finger held still (a finger's tremor of a pixel or two) becomes the secondary click, and
// the application never sees the touch. While the finger is down the server keeps the primary
// down for clients, and GTK 3 opens no menu for a secondary press then: the menu opens at the
// lift, on every toolkit (Qt 5 would open it while held, but the agent cannot tell toolkits
// apart there), and stays open for a tap on an item.
TEST_P(PenTest, AFingerHeldStillOpensTheMenuAtTheLiftAndTheTextNeverSeesTheTouch) {
  auto [x, y] = inText();
  InputTestDevice& finger = server().touch();
  size_t from = client().lineCount();
  finger.touchBegin(1, x, y);
  for (int i = 0; i < static_cast<int>(kDelay * 3 * 1000 / 40); ++i) {
    finger.touchUpdate(1, x + (i % 2 == 0 ? 1.5 : -1.0), y + (i % 3 == 0 ? 1.0 : 0));
    pause(40);
  }
  EXPECT_EQ(joined(textSawPrimary(from)), "") << "the text had the touch while held";
  int64_t lifted = nowMicros();
  finger.touchEnd(1);
  auto popup = client().waitForLine("popup textview", kPatience, from);
  ASSERT_TRUE(popup) << client().process().standardOutput();
  std::printf("[ figure   ] the menu came %.0f ms after the lift\n",
              (popup->micros - lifted) / 1000.0);
  pause(400);
  EXPECT_EQ(joined(textSawPrimary(from)), "") << "a primary click before the menu";
  EXPECT_FALSE(client().findLine("menu closed", from)) << client().process().standardOutput();
  // The GTK 3 client says where its menu's items are: a tap on one chooses it.
  if (std::string(GetParam().name) != "GTK3") return;
  ASSERT_TRUE(client().waitForLine("item Select", kPatience, from));
  auto items = client().menuItems(from);
  ASSERT_EQ(items.count("Select _All"), 1u) << client().process().standardOutput();
  auto item = items["Select _All"];
  finger.touchBegin(1, item.centerX(), item.centerY());
  pause(60);
  finger.touchEnd(1);
  EXPECT_TRUE(client().waitForLine("activate Select _All", kPatience, from))
      << client().process().standardOutput();
}

TEST_F(DevicesTest, APenThatMovesMoreThanAPixelHandsThePressOnAtOnce) {
  auto [x, y] = inText();
  InputTestDevice& pen = server().pen();
  size_t from = client().lineCount();
  pen.moveTo(x, y);
  int64_t pressed = nowMicros();
  pen.press(1, x, y);
  pen.moveTo(x + 3, y);
  auto press = client().waitForLine("press textview 1", kPatience, from);
  ASSERT_TRUE(press) << client().process().standardOutput();
  EXPECT_LT(press->micros - pressed, kDelay * 1e6 / 2) << "held until late";
  pen.release(1, x + 3, y);
  EXPECT_TRUE(client().waitForLine("release textview 1", kPatience, from));
}

}  // namespace
}  // namespace pellum::test
