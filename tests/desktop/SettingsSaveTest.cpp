// The settings file saved in place, as an editor does, while the real Pellum_bg reads it again:
// the agent's re-read on a must-update request finds the file truncated and half-written. What
// the user saves is what the agent goes on with, with the GTK test client's context menu as the
// witness of the delay in force, and nothing of theirs is set aside or replaced by defaults.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/AgentDesktop.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace pellum::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kPatience = 10.0;
constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the user saves: a delay, a key of their own and, once the agent has written it, the
// agent's list of excluded applications, which an editor saves back with the rest.
std::string saveWith(const char* delay, bool withList) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
             "<dict>\n") +
         (withList ? "\t<key>QM.pellum.ignoredApps</key>\n\t<array>\n"
                     "\t\t<string>Finder</string>\n\t</array>\n"
                   : "") +
         "\t<key>note</key>\n\t<string>mine</string>\n"
         "\t<key>playssound</key>\n\t<integer>0</integer>\n"
         "\t<key>secondsUntilActivated</key>\n\t<real>" +
         delay + "</real>\n</dict>\n</plist>\n";
}

class SettingsSaveTest : public ::testing::Test, protected AgentDesktop {
 protected:
  SettingsSaveTest() : AgentDesktop("save", 0.5) {
    path = folder + "/defaults/com.vantorel.pellum.plist";
    agent = startAgent();
  }

  // Writes text into the file in place, as an editor saves: the same file, truncated and
  // written again, in pieces. After the first the agent is asked to re-read, and once it has
  // opened the file the others follow, pauseMs apart; during runs after the second.
  void saveInPlace(const std::string& text, int pieces, int pauseMs,
                   const std::function<void()>& during = {}) {
    int watcher = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(inotify_add_watch(watcher, path.c_str(), IN_OPEN), 0);
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t size = text.size() / pieces, done = 0;
    ASSERT_EQ(write(fd, text.data(), size), static_cast<ssize_t>(size));
    done = size;
    // Our own open is the first event; the agent's is the next.
    drain(watcher);
    postMustUpdate();
    alignas(inotify_event) char buffer[4096];
    EXPECT_GT(read(watcher, buffer, sizeof buffer), 0) << "the agent opened the file";
    close(watcher);
    for (int piece = 1; piece < pieces; ++piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      size_t next = piece + 1 == pieces ? text.size() : done + size;
      ASSERT_EQ(write(fd, text.data() + done, next - done), static_cast<ssize_t>(next - done));
      done = next;
      if (piece == 1 && during) during();
    }
    close(fd);
  }

  void postMustUpdate() {
    ChildProcess send(
        {{"dbus-send", "--bus=" + bus.address(), "--type=signal",
          "/org/pellum/DistributedNotifications", "org.pellum.DistributedNotifications.Posted",
          "string:KVX_PellumMustUpdatePrefsNotification"}});
    EXPECT_EQ(send.waitForExit(kPatience), 0) << send.standardError();
  }

  static void drain(int watcher) {
    int flags = fcntl(watcher, F_GETFL);
    fcntl(watcher, F_SETFL, flags | O_NONBLOCK);
    alignas(inotify_event) char buffer[4096];
    while (read(watcher, buffer, sizeof buffer) > 0) {
    }
    fcntl(watcher, F_SETFL, flags);
  }

  // The delay in force: how long a still press in the text takes to become the menu.
  double delayInForce() {
    auto r = client.geometry("textview");
    size_t from = client.lineCount();
    hand.moveTo(r.x + 60, r.y + 40);
    hand.press(1);
    int64_t pressed = nowMicros();
    auto popup = client.waitForLine("popup textview", 4.0, from);
    hand.release(1);
    EXPECT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    if (!popup) return -1;
    hand.keyDown("Escape");
    hand.keyUp("Escape");
    EXPECT_TRUE(client.waitForLine("menu closed", kPatience, from));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return (popup->micros - pressed) / 1e6;
  }

  std::string path;
};

TEST_F(SettingsSaveTest, ASaveInPlaceDuringTheAgentsReReadIsWhatTheAgentGoesOnWith) {
  // A slow save, a second long and still changing after the agent has looked five times, and
  // a press during it, at which the agent writes its list of excluded applications: neither the
  // file nor what the user goes on writing into it is set aside, and the agent's write waits
  // for the save. Pieces 10 ms apart, so that only a stall of the writer of 40 ms and more could
  // pass for a broken file in the agent's looks 50 ms apart.
  size_t from = client.lineCount();
  auto r = client.geometry("textview");
  hand.moveTo(r.x + 60, r.y + 40);
  saveInPlace(saveWith("1", false), 100, 10, [&] { hand.press(1); });
  // The press goes on with the delay read before (0.5 s), not the defaults' 1.5 s.
  auto popup = client.waitForLine("popup textview", 1.4, from);
  EXPECT_TRUE(popup) << agent->standardError();
  hand.release(1);
  ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
  if (popup) {
    hand.keyDown("Escape");
    hand.keyUp("Escape");
    ASSERT_TRUE(client.waitForLine("menu closed", kPatience, from));
  }
  for (const auto& entry : fs::directory_iterator(folder + "/defaults")) {
    EXPECT_EQ(entry.path().filename().string().find(".unreadable"), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(readText(path), saveWith("1", false)) << "the user's save, whole, in place";

  // Asked again once the save is done, the agent takes it, and its list joins it.
  postMustUpdate();
  double delay = delayInForce();
  EXPECT_GE(delay, 1.0 - 0.005) << agent->standardError();
  EXPECT_LT(delay, 1.45) << "the defaults' 1.5 s, or worse";
  std::string file = readText(path);
  EXPECT_NE(file.find("<string>mine</string>"), std::string::npos) << file;
  EXPECT_NE(file.find("QM.pellum.ignoredApps"), std::string::npos) << file;

  // An editor's quick save, done 20 ms after the agent's first look: its look again after a
  // pause finds it whole.
  saveInPlace(saveWith("2.5", true), 2, 20);
  delay = delayInForce();
  EXPECT_GE(delay, 2.5 - 0.005) << "the defaults' 1.5 s, or worse: " << agent->standardError();

  std::string log = agent->standardError();
  EXPECT_EQ(log.find("could not be read"), std::string::npos) << log;
  EXPECT_EQ(log.find("is not set"), std::string::npos) << log;
  EXPECT_EQ(readText(path), saveWith("2.5", true));
}

}  // namespace
}  // namespace pellum::test
