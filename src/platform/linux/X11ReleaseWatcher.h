#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/Services.h"

namespace pellum::lnx {

// The press holder: a small program of its own (`Pellum_bg --watch`, named Pellum_bg-watch),
// started with posix_spawn, that outlives what the agent can break. It holds the end of a
// socket to the agent and, on its own X connection, the press-holding grab (X11PressHold) and a
// mirror of the XTest buttons and keys the agent holds. It runs in its own process group, out
// of the terminal's job control: a Ctrl-Z or a signal to the agent's group leaves it free.
//
// - The agent dies (SIGKILL, a crash or any other way out included): the socket closes, and
//   the holder hands on a press it holds and gives up its grab at once; it releases what the
//   agent had pressed through XTest (and nothing else) once no physical button is held, as the
//   agent would have at the user's let-go (so a drag onto a menu item still chooses it), and
//   leaves. This is the one way what posting holds is released when the agent ends badly.
// - The agent stops or hangs (SIGSTOP, a main thread that does not come back): its signs of
//   life stop. A held press is handed on kSilenceBound (X11PressHold) after the last one, and
//   the mirrored buttons and keys are released once kReleaseBound has passed since it and no
//   physical button is held: the user's let-go of a menu is not followed by a secondary button
//   stuck down. An agent that goes on afterwards only releases again what is up already, which
//   delivers nothing.
// - The holder stops, hangs or dies: each sign of life the agent sends is answered, and the
//   agent, which reads the buttons while one is held, ends a holder that has left one
//   unanswered for kHolderBound (SIGKILL: the server then drops its grab) or that is gone, and
//   starts another. A press that the lost holder held reached no client: the agent makes it up
//   through XTest if the button is still down (X11EventPosting::makeUpLostPress), and the new
//   holder releases that XTest press at the user's let-go.
//
// The agent's main thread shows life at each reading of the buttons (the tracker's polls while
// a button is held, and the release checks of a click); nothing is sent while it idles, and the
// holder sleeps in poll() unless a press is held or a button mirrored.
//
// The messages, four bytes each (what, two small numbers, a sequence number):
//   agent -> holder  B button down/up, K key down/up (the mirror); A alive; H hand on;
//                    L let go (answered); S settle (answered); U release this XTest button at
//                    the let-go
//   holder -> agent  G or T at the start (the grab was made, or another client holds one);
//                    D (no display); a, the answer to L and S; l, the answer to A; e, a
//                    physical primary press went to another client's grab
class X11ReleaseWatcher {
 public:
  static constexpr std::chrono::milliseconds kReleaseBound{500};
  // How long the agent waits for the child's answer before going on without it.
  static constexpr std::chrono::milliseconds kAnswerBound{250};
  // How long a sign of life may go unanswered before the holder is taken for stopped or hung.
  // Its answer needs no X round trip, so only a holder that is not scheduled at all is late.
  static constexpr std::chrono::milliseconds kHolderBound{500};

  // Starts the holder on a display; null when it cannot run (no program, no connection), and
  // the agent goes on as without it. A grab that another client holds already is said in the
  // log.
  static std::unique_ptr<X11ReleaseWatcher> start(const std::string& displayName, LogService* log);
  // The holder's program: `Pellum_bg --watch DISPLAY`, with the socket to the agent as file
  // descriptor 3. Runs nothing of the agent's (Xlib and the C library only); answers the exit
  // status.
  static int runHolder(const std::string& displayName);
  // Closes the socket and waits for the holder, which releases what is mirrored first.
  ~X11ReleaseWatcher();
  X11ReleaseWatcher(const X11ReleaseWatcher&) = delete;
  X11ReleaseWatcher& operator=(const X11ReleaseWatcher&) = delete;

  // The agent's XTest slave has, or no longer has, this button or key down.
  void buttonChanged(int xtestButton, bool down);
  void keyChanged(int keycode, bool down);
  // A sign of life; the agent's main thread calls it freely, at most one in 20 ms goes out. It
  // also reads the holder's answers, and replaces a holder that is gone or late (above).
  void alive();
  // Called when a holder was lost, after it is gone and before the next one starts: what it
  // held may have reached no client.
  void setHolderLostHandler(std::function<void()> handler) { holderLost_ = std::move(handler); }
  // Called when a physical primary press went to another client's grab of the pointer (an open
  // menu of another program, its drag): that press is not the agent's to click.
  void setPressElsewhereHandler(std::function<void()> handler) {
    pressElsewhere_ = std::move(handler);
  }
  // The new holder releases this XTest button at the user's let-go (a press made up for one
  // that a lost holder held).
  void releaseAtLetGo(int xtestButton);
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
  X11ReleaseWatcher(std::string displayName, LogService* log)
      : displayName_(std::move(displayName)), log_(log) {}
  // Spawns a holder and waits for its first word; false when none runs.
  bool spawn();
  // Ends the holder (SIGKILL when it is not gone already) and waits for it.
  void endHolder();
  // Ends a lost holder, lets the posting make up what it held, starts another and tells it
  // what is mirrored.
  void replace(const char* why);
  // Reads what the holder sent meanwhile without waiting; false when it is gone.
  bool drain();
  // Acts on a message from the holder.
  void heard(char op);
  // Replaces a holder that is gone or has left a sign of life unanswered past the bound.
  void checkHolder();
  // Runs checkHolder() once the oldest unanswered sign of life is past the bound.
  void scheduleCheck();
  void send(char op, int a = 0, int b = 0);
  // Sends a request and waits for its answer; -1 without one in time.
  int ask(char op);

  std::string displayName_;
  LogService* log_;
  int socket_ = -1;
  pid_t child_ = -1;
  bool holdsPresses_ = false;
  unsigned char sequence_ = 0;
  std::chrono::steady_clock::time_point lastAlive_{};
  // When the oldest sign of life that the holder has not answered went out.
  std::optional<std::chrono::steady_clock::time_point> unanswered_;
  std::set<int> buttons_, keys_;  // what is mirrored, for a new holder
  std::function<void()> holderLost_, pressElsewhere_;
  unsigned check_ = 0;  // the GLib source that looks for a late answer
};

}  // namespace pellum::lnx
