// The Wayland press holder on a real kernel, in the guest of scripts/vm-check: a uinput mouse is
// the user's hand, the holder grabs it and re-emits through its clone, and two readers stand in
// for the compositor: one on the mouse itself (what the compositor would read without the
// holder) and one on the clone (what it reads with it). Prints one line per check, and
// "holder-check: ok" when all passed.

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/wayland/EvdevDevices.h"
#include "platform/wayland/EvdevHolder.h"
#include "platform/wayland/EvdevInputState.h"
#include "platform/wayland/HolderEventPosting.h"

using namespace pellum::wl;
using namespace std::chrono_literals;

namespace {

int failures = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// The user's hand: a mouse made through uinput, as a USB mouse would be.
int makeHand() {
  int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  ioctl(fd, UI_SET_EVBIT, EV_REL);
  ioctl(fd, UI_SET_EVBIT, EV_MSC);
  for (int b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) ioctl(fd, UI_SET_KEYBIT, b);
  for (int r : {REL_X, REL_Y, REL_WHEEL}) ioctl(fd, UI_SET_RELBIT, r);
  ioctl(fd, UI_SET_MSCBIT, MSC_SCAN);
  uinput_setup setup{};
  setup.id = {BUS_USB, 0x1234, 0x5678, 0x0111};
  std::strcpy(setup.name, "Pellum Test Hand");
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) return -1;
  return fd;
}

// A keyboard, as the user's other hand.
int makeKeyboard() {
  int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  for (int k : {KEY_A, KEY_S, KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTMETA})
    ioctl(fd, UI_SET_KEYBIT, k);
  uinput_setup setup{};
  setup.id = {BUS_USB, 0x1234, 0x5679, 0x0111};
  std::strcpy(setup.name, "Pellum Test Keyboard");
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) return -1;
  return fd;
}

// The event device whose name (and, given, physical path) is this; -1 when none within 2 s.
int openDevice(const std::string& name, const char* phys = nullptr) {
  for (int tries = 0; tries < 200; ++tries) {
    for (const std::string& path : eventDevicePaths()) {
      int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      DeviceInfo info;
      if (readDeviceInfo(fd, &info) && info.name == name &&
          (phys == nullptr ? !info.clone() : info.phys == phys)) {
        return fd;
      }
      close(fd);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

void hand(int fd, Frame frame) {
  writeFrame(fd, frame);
}

void expect(const std::string& seen, const std::string& wanted, const std::string& what) {
  check(seen == wanted,
        what + (seen == wanted ? "" : ": got \"" + seen + "\", not \"" + wanted + "\""));
}

// What a reader got within the wait, as text: "K272=1 X2 ..." with the reports left out.
std::string got(int fd, int waitMs = 150) {
  std::string s;
  FrameReader reader;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (!reader.readAvailable(fd, [&](const Frame& f) {
          for (const input_event& e : f) {
            if (e.type == EV_KEY)
              s += " K" + std::to_string(e.code) + "=" + std::to_string(e.value);
            if (e.type == EV_REL)
              s += std::string(e.code == REL_X ? " X" : " Y") + std::to_string(e.value);
          }
        })) {
      s += " gone";
      break;
    }
  }
  return s.empty() ? "" : s.substr(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The holder starts as this program run afresh, as the agent's does.
  if (argc == 2 && std::string_view(argv[1]) == EvdevHolder::kOption)
    return EvdevHolder::runHolder();
  std::printf("\n");  // the firmware's last line may have no end
  int hand = makeHand();
  check(hand >= 0, "the hand is made through /dev/uinput");
  if (hand < 0) return 1;
  int direct = openDevice("Pellum Test Hand");
  check(direct >= 0, "the hand's event device shows");

  EvdevHolder::Start start{};
  auto holder = EvdevHolder::start(&start);
  check(holder != nullptr && start == EvdevHolder::Start::holding, "the holder holds the mouse");
  if (!holder) return 1;
  int clone = openDevice("Pellum Test Hand", kClonePhys);
  check(clone >= 0, "its clone shows, with the mouse's name");
  if (clone < 0) return 1;
  input_id a{}, b{};
  ioctl(direct, EVIOCGID, &a);
  ioctl(clone, EVIOCGID, &b);
  check(a.bustype == b.bustype && a.vendor == b.vendor && a.product == b.product &&
            a.version == b.version,
        "the clone has the mouse's bus, vendor, product and version");

  // Motion goes through at once, and the mouse itself says nothing to others: it is grabbed.
  ::hand(hand, moveFrame(7, 0));
  expect(got(clone), "X7", "motion reaches the clone");
  expect(got(direct, 50), "", "nothing reaches the mouse's other readers");

  // A long press: held, let go of, the secondary press and the 2 px move, the release swallowed.
  // The agent shows its life as it reads the buttons: without that, what it pressed goes at the
  // user's let-go.
  holder->alive();
  ::hand(hand, keyFrame({{BTN_LEFT, 1}}));
  expect(got(clone), "", "a lone primary press is held");
  auto down = keysDown(direct);
  check(down.size() == 1 && down[0] == BTN_LEFT,
        "the grabbed mouse's own state still shows the press (EVIOCGKEY)");
  check(holder->letGo(), "let go of, it was held");
  holder->post(BTN_RIGHT, true);
  holder->move(2, 0);
  expect(got(clone), "K273=1 X2", "the clone presses the secondary button and moves 2 right");
  ::hand(hand, moveFrame(0, 3));
  holder->alive();
  ::hand(hand, keyFrame({{BTN_LEFT, 0}}));
  expect(got(clone), "Y3", "the drag goes on; the primary release is swallowed");
  holder->post(BTN_RIGHT, false);
  expect(got(clone), "K273=0", "the secondary button goes up after the let-go");

  // The devices' own state, as the agent reads it: the user's buttons and keys, never the
  // clone's.
  {
    EvdevInputState state;
    int keyboard = makeKeyboard();
    int keyboardDevice = openDevice("Pellum Test Keyboard");
    check(keyboard >= 0 && keyboardDevice >= 0, "a keyboard is made through /dev/uinput");
    holder->alive();
    ::hand(hand, keyFrame({{BTN_LEFT, 1}}));
    holder->settle();
    check(state.buttons() == 1, "the held primary press reads as the primary button");
    check(holder->letGo(), "let go of");
    holder->post(BTN_RIGHT, true);
    expect(got(clone), "K273=1", "the clone presses the secondary button");
    check(state.buttons() == 1, "the clone's secondary press is not the user's");
    ::hand(keyboard, keyFrame({{KEY_LEFTCTRL, 1}}));
    auto keys = state.keys();
    check(keys.size() == 1 && keys[0] == KEY_LEFTCTRL, "the keyboard's Control reads as held");
    ::hand(keyboard, keyFrame({{KEY_LEFTCTRL, 0}}));
    holder->alive();
    ::hand(hand, keyFrame({{BTN_LEFT, 0}}));
    holder->post(BTN_RIGHT, false);
    expect(got(clone), "K273=0", "and lets it go");
    check(state.buttons() == 0 && state.keys().empty(), "nothing is held afterwards");
    close(keyboardDevice);
    close(keyboard);
  }

  // A drag is not delayed past its first move: the press and the move together.
  holder->alive();
  ::hand(hand, keyFrame({{BTN_LEFT, 1}}));
  ::hand(hand, moveFrame(5, 0));
  expect(got(clone), "K272=1 X5", "a drag hands the press on in order");
  ::hand(hand, keyFrame({{BTN_LEFT, 0}}));
  expect(got(clone), "K272=0", "and its release");

  // A refusal: handed on at the agent's word.
  ::hand(hand, keyFrame({{BTN_LEFT, 1}}));
  holder->settle();
  holder->handOn();
  expect(got(clone), "K272=1", "a refused press reaches the clone");
  ::hand(hand, keyFrame({{BTN_LEFT, 0}}));
  got(clone);

  // The agent's posts, as its two approaches make them: the right-click approach...
  {
    HolderEventPosting posting(*holder);
    holder->alive();
    ::hand(hand, keyFrame({{BTN_LEFT, 1}}));
    holder->settle();
    posting.postMouseEvent({100, 100}, true, 2, true, true);
    posting.postMouseEvent({102, 100}, true, 2, true, true);
    expect(got(clone), "K273=1 X2", "the right-click approach: the secondary press and its drag");
    ::hand(hand, moveFrame(0, 4));
    holder->alive();
    ::hand(hand, keyFrame({{BTN_LEFT, 0}}));
    posting.postMouseEvent({102, 130}, true, 2, false, false);
    expect(got(clone), "Y4 K273=0", "and its release where the pointer is, after the user's");
    // ...and the control-click approach: the held press ended, a click of its own.
    ::hand(hand, keyFrame({{BTN_LEFT, 1}}));
    holder->settle();
    posting.postMouseEvent({50, 50}, true, 2, false, false);
    posting.postMouseEvent({50, 50}, true, 2, true, false);
    posting.postMouseEvent({50, 50}, true, 2, false, false);
    holder->alive();
    ::hand(hand, keyFrame({{BTN_LEFT, 0}}));
    expect(got(clone), "K272=1 K272=0", "the control-click approach: one click, the user's unseen");
  }

  // A killed holder: the mouse is the compositor's again at once, and the clone goes.
  kill(holder->pid(), SIGKILL);
  waitpid(holder->pid(), nullptr, 0);
  ::hand(hand, keyFrame({{BTN_LEFT, 1}}));
  expect(got(direct), "K272=1", "a killed holder gives the mouse back at once");
  check(got(clone, 50).find("gone") != std::string::npos, "and its clone is gone");
  holder.reset();
  std::printf(failures == 0 ? "holder-check: ok\n" : "holder-check: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
