#include "platform/linux/X11ReleaseWatcher.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>

#include "platform/linux/X11PressHold.h"

namespace pellum::lnx {

namespace {

using Clock = std::chrono::steady_clock;

// One message each way is four bytes: what, two small numbers, and the sequence number that an
// answer repeats.
struct Message {
  char op;
  unsigned char a, b, sequence;
};
static_assert(sizeof(Message) == 4);

// From the agent.
constexpr char kButton = 'B', kKey = 'K', kAlive = 'A', kHandOn = 'H', kLetGo = 'L', kSettle = 'S';
// From the child: the answer to a request, and at the start whether the grab was made.
constexpr char kAnswer = 'a', kGrabbed = 'G', kGrabTaken = 'T', kNoDisplay = 'D';

bool writeMessage(int fd, Message m) {
  for (;;) {
    ssize_t n = send(fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == sizeof m;
  }
}

// Reads one message, waiting at most `wait` (negative: without end). 0 on success, 1 when the
// other end closed, -1 when nothing came in time.
int readMessage(int fd, Message* m, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(m);
  while (got < sizeof *m) {
    ssize_t n = recv(fd, bytes + got, sizeof *m - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    got += static_cast<size_t>(n);
  }
  return 0;
}

int millisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

// The child's life: nothing of the agent's runs here.
[[noreturn]] void runChild(int fd, const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) {
    writeMessage(fd, {kNoDisplay, 0, 0, 0});
    _exit(1);
  }
  // The agent's handler, copied with its memory, would speak for the agent.
  XSetIOErrorHandler([](Display*) -> int { _exit(1); });
  X11PressHold hold(display);
  writeMessage(fd, {hold.grab() ? kGrabbed : kGrabTaken, 0, 0, 0});

  std::set<int> buttons, keys;  // mirrored: what the agent's XTest slave holds
  Clock::time_point lastAlive = Clock::now();
  auto releaseMirrored = [&] {
    for (int key : keys) XTestFakeKeyEvent(display, static_cast<unsigned>(key), False, 0);
    for (int b : buttons) XTestFakeButtonEvent(display, static_cast<unsigned>(b), False, 0);
    keys.clear();
    buttons.clear();
    XSync(display, False);
  };
  auto handleEvents = [&] {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      hold.handleEvent(event);
    }
  };

  // Past the bound, what is mirrored goes at the user's let-go, when the agent would have let
  // go of it too: the raw release wakes the loop.
  auto mirrored = [&] { return !buttons.empty() || !keys.empty(); };
  auto silent = [&] { return Clock::now() >= lastAlive + X11ReleaseWatcher::kReleaseBound; };
  for (;;) {
    handleEvents();
    hold.checkDeadline();
    if (mirrored() && silent() && !hold.physicalButtonsHeld()) releaseMirrored();
    XFlush(display);
    int wait = -1;
    if (hold.holding()) wait = millisUntil(hold.deadline());
    if (mirrored() && !silent()) {
      int release = millisUntil(lastAlive + X11ReleaseWatcher::kReleaseBound);
      wait = wait < 0 ? release : std::min(wait, release);
    }
    pollfd polled[2] = {{fd, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    int ready = poll(polled, 2, wait);
    if (ready < 0 && errno != EINTR) break;
    if ((polled[1].revents & (POLLHUP | POLLERR)) != 0) _exit(1);  // the server went
    if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      Message m{};
      int read = readMessage(fd, &m, 0);
      if (read == 1) break;  // the agent is gone
      if (read == 0) {
        switch (m.op) {
          case kButton:
            if (m.b != 0) {
              buttons.insert(m.a);
            } else {
              buttons.erase(m.a);
            }
            break;
          case kKey:
            if (m.b != 0) {
              keys.insert(m.a);
            } else {
              keys.erase(m.a);
            }
            break;
          case kAlive:
            lastAlive = Clock::now();
            hold.agentAlive();
            break;
          case kHandOn:
            hold.handOn();
            break;
          case kLetGo:
          case kSettle: {
            // Whatever the server had before the request is acted on first: the press the
            // question is about may still be on its way to us.
            XSync(display, False);
            handleEvents();
            bool held = m.op == kLetGo ? hold.letGo() : hold.holding();
            writeMessage(fd, {kAnswer, static_cast<unsigned char>(held), 0, m.sequence});
            break;
          }
          default:
            break;
        }
      }
    }
  }
  // The agent is gone: the grab goes at once, what it pressed at the user's let-go (or after a
  // minute of holding on).
  hold.ungrab();
  auto giveUp = Clock::now() + std::chrono::minutes(1);
  for (;;) {
    handleEvents();
    if (!mirrored() || !hold.physicalButtonsHeld() || Clock::now() >= giveUp) break;
    pollfd polled{ConnectionNumber(display), POLLIN, 0};
    if (poll(&polled, 1, millisUntil(giveUp)) < 0 && errno != EINTR) break;
    if ((polled.revents & (POLLHUP | POLLERR)) != 0) _exit(1);
  }
  releaseMirrored();
  _exit(0);
}

}  // namespace

std::unique_ptr<X11ReleaseWatcher> X11ReleaseWatcher::start(const std::string& displayName,
                                                            LogService* log) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return nullptr;
  }
  if (child == 0) {
    // Its own process group, so that a signal to the agent's group leaves it to clean up; only
    // its socket and the standard streams stay open (a lock or a bus of the agent's must not
    // outlive it here).
    setpgid(0, 0);
    prctl(PR_SET_NAME, "Pellum_bg-watch");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    int fd = ends[1] == 3 ? 3 : dup2(ends[1], 3);
    if (fd == 3) close_range(4, ~0U, 0);
    runChild(3, displayName);
  }
  close(ends[1]);
  auto watcher = std::unique_ptr<X11ReleaseWatcher>(new X11ReleaseWatcher(ends[0], child));
  Message m{};
  if (readMessage(ends[0], &m, 5000) != 0 || m.op == kNoDisplay) {
    if (log != nullptr) log->log("The release watcher did not start; presses go by as before");
    return nullptr;
  }
  watcher->holdsPresses_ = m.op == kGrabbed;
  if (m.op == kGrabTaken && log != nullptr) {
    log->log(
        "Another program holds presses of the primary button (a grab on the root window): an "
        "application sees the primary press of a long press before its menu");
  }
  return watcher;
}

X11ReleaseWatcher::~X11ReleaseWatcher() {
  close(socket_);
  for (int waited = 0; waited < 200; ++waited) {
    int status = 0;
    pid_t done = waitpid(child_, &status, WNOHANG);
    if (done == child_ || (done < 0 && errno != EINTR)) return;
    usleep(5000);
  }
  kill(child_, SIGKILL);
  waitpid(child_, nullptr, 0);
}

void X11ReleaseWatcher::send(char op, int a, int b) {
  writeMessage(socket_, {op, static_cast<unsigned char>(a), static_cast<unsigned char>(b), 0});
}

void X11ReleaseWatcher::buttonChanged(int xtestButton, bool down) {
  if (xtestButton > 0 && xtestButton < 256) send(kButton, xtestButton, down);
}

void X11ReleaseWatcher::keyChanged(int keycode, bool down) {
  if (keycode > 0 && keycode < 256) send(kKey, keycode, down);
}

void X11ReleaseWatcher::alive() {
  auto now = Clock::now();
  if (now - lastAlive_ < std::chrono::milliseconds(20)) return;
  lastAlive_ = now;
  send(kAlive);
}

void X11ReleaseWatcher::handOn() {
  if (holdsPresses_) send(kHandOn);
}

int X11ReleaseWatcher::ask(char op) {
  unsigned char sequence = ++sequence_;
  if (!writeMessage(socket_, {op, 0, 0, sequence})) return -1;
  auto deadline = Clock::now() + kAnswerBound;
  for (;;) {
    Message m{};
    int read = readMessage(socket_, &m, millisUntil(deadline));
    if (read != 0) return -1;
    if (m.op == kAnswer && m.sequence == sequence) return m.a;
    // An answer that came too late for an earlier request.
  }
}

bool X11ReleaseWatcher::letGo() {
  return holdsPresses_ && ask(kLetGo) == 1;
}

void X11ReleaseWatcher::settle() {
  if (holdsPresses_) ask(kSettle);
}

}  // namespace pellum::lnx
