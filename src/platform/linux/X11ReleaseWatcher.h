#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/Services.h"

namespace pellum::lnx {

// A small child process that outlives what the agent can break: it holds the end of a socket to
// the agent and, on its own X connection, the press-holding grab (X11PressHold) and a mirror of
// the XTest buttons and keys the agent holds.
//
// - The agent dies (SIGKILL included): the socket closes, and the child hands on a press it
//   holds and gives up its grab at once; it releases what the agent had pressed through XTest
//   (and nothing else) once no physical button is held, as the agent would have at the user's
//   let-go (so a drag onto a menu item still chooses it), and leaves.
// - The agent stops or hangs (SIGSTOP, a main thread that does not come back): its signs of
//   life stop. A held press is handed on kSilenceBound (X11PressHold) after the last one, and
//   the mirrored buttons and keys are released once kReleaseBound has passed since it and no
//   physical button is held: the user's let-go of a menu is not followed by a secondary button
//   stuck down. An agent that goes on afterwards only releases again what is up already, which
//   delivers nothing.
//
// The agent's main thread shows life at each reading of the buttons (the tracker's polls while
// a button is held, and the release checks of a click); nothing is sent while it idles, and the
// child sleeps in poll() unless a press is held or a button mirrored.
//
// The child is forked before the process starts other threads' work, keeps only its socket and
// the standard streams, and runs no code of the agent's: Xlib and the C library only.
class X11ReleaseWatcher {
 public:
  static constexpr std::chrono::milliseconds kReleaseBound{500};
  // How long the agent waits for the child's answer before going on without it.
  static constexpr std::chrono::milliseconds kAnswerBound{250};

  // Starts the child on a display; null when it cannot run (no fork, no connection), and the
  // agent goes on as without it. A grab that another client holds already is said in the log.
  static std::unique_ptr<X11ReleaseWatcher> start(const std::string& displayName, LogService* log);
  // Closes the socket and waits for the child, which releases what is mirrored first.
  ~X11ReleaseWatcher();
  X11ReleaseWatcher(const X11ReleaseWatcher&) = delete;
  X11ReleaseWatcher& operator=(const X11ReleaseWatcher&) = delete;

  // The agent's XTest slave has, or no longer has, this button or key down.
  void buttonChanged(int xtestButton, bool down);
  void keyChanged(int keycode, bool down);
  // A sign of life; the agent's main thread calls it freely, at most one in 20 ms goes out.
  void alive();
  // The press under way will not be a click: the applications may have it.
  void handOn();
  // The press under way becomes a click: the hold ends without handing it on. Answers whether
  // a press was held (the posting ends it inside the grab then). Waits for the child.
  bool letGo();
  // Waits until the child has acted on every input event the server had before the call: an
  // XTest press of the primary button that the agent just posted has been handed on.
  void settle();
  // Whether presses are held at all (the grab was made).
  bool holdsPresses() const { return holdsPresses_; }
  pid_t pid() const { return child_; }

 private:
  X11ReleaseWatcher(int socket, pid_t child) : socket_(socket), child_(child) {}
  void send(char op, int a = 0, int b = 0);
  // Sends a request and waits for its answer; -1 without one in time.
  int ask(char op);

  int socket_;
  pid_t child_;
  bool holdsPresses_ = false;
  unsigned char sequence_ = 0;
  std::chrono::steady_clock::time_point lastAlive_{};
};

}  // namespace pellum::lnx
