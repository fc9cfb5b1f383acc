#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/Services.h"

namespace pellum::wl {

// The small child process that holds the user's mice on Wayland: it grabs each physical mouse
// (EVIOCGRAB) once no button of it is down, re-emits its frames through a uinput clone, holds a
// lone primary press until the agent decides (EvdevPressHold), and presses on the clone what the
// agent posts. It holds the end of a socket to the agent:
//
// - The agent dies (SIGKILL included): the socket closes, and the child hands a held press on,
//   keeps forwarding until no physical button is down (a drag onto a menu item still chooses
//   it: the click's release is swallowed, then the secondary button goes up), and leaves; the
//   grabs and the clones go with it, and the compositor reads the mice themselves again.
// - The agent stops or hangs: a held press is handed on kSilenceBound after its last sign of
//   life, and what it pressed on the clone is released once kReleaseBound has passed and no
//   physical button is down.
// - The child dies (SIGKILL included): the kernel ends its grabs and removes its clones at once.
//
// Mice plugged in later are found through inotify on /dev/input. The child runs no code of the
// agent's: the C library and the kernel's interfaces only.
class EvdevHolder {
 public:
  static constexpr std::chrono::milliseconds kReleaseBound{500};
  static constexpr std::chrono::milliseconds kAnswerBound{250};

  // How the start went.
  enum class Start {
    holding,       // at least one mouse is grabbed, or will be once its buttons are up
    noMouse,       // no physical mouse was found: presses go by as without us
    noPermission,  // the devices or /dev/uinput cannot be opened by this user
  };
  // Starts the child, this same program run afresh with kOption; null when it cannot run at
  // all. *start tells what it found.
  static std::unique_ptr<EvdevHolder> start(Start* start);
  // The child's side: a program's main calls it first when its argument is kOption, so that
  // the holder holds nothing of the agent's (threads, connections, state).
  static constexpr const char* kOption = "--evdev-watch";
  static int runHolder();
  // Closes the socket and waits for the child.
  ~EvdevHolder();
  EvdevHolder(const EvdevHolder&) = delete;
  EvdevHolder& operator=(const EvdevHolder&) = delete;

  // A sign of life; at most one in 20 ms goes out.
  void alive();
  // The press under way will not be a click.
  void handOn();
  // The press under way becomes a click: answers whether one was held. Waits for the child.
  bool letGo();
  // The clone's button (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE) to a state; a relative move.
  void post(int button, bool down);
  void move(int dx, int dy);
  // Waits until the child has acted on everything sent before.
  void settle();
  pid_t pid() const { return child_; }

  // The one line that tells a user how to give the holder its access, for the preferences
  // window and scripts/run.
  static std::string accessHint();

 private:
  EvdevHolder(int socket, pid_t child) : socket_(socket), child_(child) {}
  void send(char op, int a = 0, int b = 0);
  int ask(char op);

  int socket_;
  pid_t child_;
  unsigned char sequence_ = 0;
  std::chrono::steady_clock::time_point lastAlive_{};
};

}  // namespace pellum::wl
