// The demo that scripts/run shows where there is no display: a virtual X display with a private
// session bus and its accessibility bus, a real GTK application, the real agent, and the test
// hand making one long press in the application's text. The result is a screenshot of the
// context menu that opens while the hand still holds the button, and a short account of what
// happened, in the folder given.
//
// usage: pellum-demo FOLDER

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/GtkTestClient.h"
#include "support/Screenshot.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

namespace {

using namespace pellum::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kDelay = 1.5;  // the agent's delay unless the user changes it

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void writeSettings(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "com.vantorel.pellum.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>secondsUntilActivated</key>\n\t<real>1.5</real>\n"
         "\t<key>playssound</key>\n\t<integer>0</integer>\n</dict>\n</plist>\n";
}

double ms(int64_t micros) {
  return static_cast<double>(micros) / 1000.0;
}

int run(const fs::path& out) {
  fs::create_directories(out);
  std::string pattern = (std::filesystem::temp_directory_path() / "pellum-demo-XXXXXX").string();
  fs::path work = mkdtemp(pattern.data());
  writeSettings(work / "defaults");

  std::printf("starting a virtual display, a session bus and the accessibility bus...\n");
  // Said before they start, which can take a while or fail, also when the output is a pipe.
  std::fflush(stdout);
  XvfbServer server(1024, 700);
  SessionBus bus;
  AtSpiSession a11y(server.display(), bus.address());
  GtkTestClient client(server.display(), a11y.environment(), {"--title", "A GTK text editor"});
  if (!client.waitUntilReady()) {
    std::fprintf(stderr, "pellum-demo: the GTK application did not come up\n");
    return 1;
  }

  std::printf("starting the agent...\n");
  ChildProcess::Options options;
  options.argv = {std::string(PELLUM_AGENT_BUNDLE) + "/Contents/MacOS/Pellum_bg"};
  options.environment = a11y.environment();
  options.environment.push_back({"PELLUM_DEFAULTS_DIR", (work / "defaults").string()});
  options.environment.push_back({"XDG_CONFIG_HOME", (work / "config").string()});
  ChildProcess agent(options);
  // The agent is polling once it has posted its start-up release; give it a moment to load.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));

  TestHand hand(server.display());
  auto text = client.geometry("textview");
  int x = text.x + 80, y = text.y + 60;
  hand.moveTo(x, y);
  size_t from = client.lineCount();
  std::printf("the hand presses the primary button in the text and holds it still...\n");
  hand.press(1);
  int64_t pressed = nowMicros();

  auto popup = client.waitForLine("popup textview", kDelay + 5.0, from);
  auto secondary = client.findLine("press textview 3", from);
  // Let the menu draw before the picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  fs::path shot = out / "context-menu.png";
  std::string shotError;
  bool shotSaved = saveScreenshot(server.display(), shot.string(), &shotError);
  bool heldWhenShown = true;  // the hand has not let go yet

  hand.release(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  agent.sendSignal(SIGTERM);
  auto status = agent.waitForExit(5.0);

  std::ostringstream account;
  account << "Pellum demo: one long press in a GTK application on a virtual display\n\n";
  account << "delay (secondsUntilActivated): " << kDelay << " s\n";
  if (!popup || !secondary) {
    account << "result: NO context menu opened within " << kDelay + 5.0 << " s\n";
  } else {
    double after = ms(secondary->micros - pressed) / 1000.0;
    account << "result: the context menu opened while the button was still held: "
            << (heldWhenShown ? "yes" : "no") << "\n";
    account << "secondary press reached the application " << after << " s after the press\n";
    account << "latency after the delay: " << (after - kDelay) * 1000.0
            << " ms (includes up to one 40 ms poll)\n";
  }
  account << "agent exit status after SIGTERM: " << (status ? std::to_string(*status) : "none")
          << "\n\nwhat the application saw, from the press on:\n";
  for (const auto& line : client.lines()) {
    if (line.index < from) continue;
    char when[32];
    std::snprintf(when, sizeof when, "%8.3f s  ", ms(line.micros - pressed) / 1000.0);
    account << "  " << when << line.text << "\n";
  }
  account << "\nscreenshot: " << (shotSaved ? shot.string() : "none, " + shotError) << "\n";
  std::ofstream(out / "account.txt") << account.str();
  std::printf("\n%s", account.str().c_str());

  std::error_code ignored;
  fs::remove_all(work, ignored);
  return popup && secondary && shotSaved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: pellum-demo FOLDER\n");
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellum-demo: %s\n", e.what());
    return 1;
  }
}
