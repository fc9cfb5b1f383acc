#include "platform/linux/X11ReleaseWatcher.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>

#include "platform/linux/HolderChannel.h"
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
constexpr char kButton = 'B', kKey = 'K', kAlive = 'A', kHandOn = 'H', kLetGo = 'L', kSettle = 'S',
               kReleaseAtLetGo = 'U';
// From the holder: the answer to a request or to a sign of life, and at the start whether the
// grab was made.
constexpr char kAnswer = 'a', kLive = 'l', kElsewhere = 'e', kGrabbed = 'G', kGrabTaken = 'T',
               kNoDisplay = 'D';

bool writeMessage(int fd, Message m) {
  return holder::write(fd, &m, sizeof m);
}

int readMessage(int fd, Message* m, int waitMs) {
  return holder::read(fd, m, sizeof *m, waitMs);
}

// The holder's life: nothing of the agent's runs here.
int runChild(int fd, const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) {
    writeMessage(fd, {kNoDisplay, 0, 0, 0});
    return 1;
  }
  XSetIOErrorHandler([](Display*) -> int { _exit(1); });
  X11PressHold hold(display);
  // A holder that replaces a lost one may start before the server has dropped that one's grab.
  bool grabbed = hold.grab();
  for (int tries = 0; !grabbed && tries < 10; ++tries) {
    usleep(20'000);
    grabbed = hold.grab();
  }
  writeMessage(fd, {grabbed ? kGrabbed : kGrabTaken, 0, 0, 0});

  std::set<int> buttons, keys;  // mirrored: what the agent's XTest slave holds
  std::set<int> atLetGo;        // XTest buttons to release at the user's let-go, whatever
  Clock::time_point lastAlive = Clock::now();
  auto releaseMirrored = [&] {
    for (int key : keys) XTestFakeKeyEvent(display, static_cast<unsigned>(key), False, 0);
    for (int b : buttons) XTestFakeButtonEvent(display, static_cast<unsigned>(b), False, 0);
    keys.clear();
    buttons.clear();
    XSync(display, False);
  };
  auto handleEvents = [&] {
    for (bool synced = false;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        hold.handleEvent(event);
      }
      if (!hold.physicalPressUnseen()) break;
      // The grab's copy of a press follows its raw event at once, unless another client's grab
      // of the pointer had the press: the agent must not make a click of it then.
      if (!synced) {
        XSync(display, False);
        synced = true;
        continue;
      }
      hold.clearPressSeen();
      Window root = None, child = None;
      int rootX = 0, rootY = 0, winX = 0, winY = 0;
      unsigned int buttons = 0;
      XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX,
                    &winY, &buttons);
      if (!hold.holding() && (buttons & Button1Mask) != 0) writeMessage(fd, {kElsewhere, 0, 0, 0});
      break;
    }
    if (!atLetGo.empty() && !hold.physicalButtonsHeld()) {
      for (int b : atLetGo) XTestFakeButtonEvent(display, static_cast<unsigned>(b), False, 0);
      atLetGo.clear();
      XSync(display, False);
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
    if (hold.holding()) wait = holder::millisUntil(hold.deadline());
    if (mirrored() && !silent()) {
      int release = holder::millisUntil(lastAlive + X11ReleaseWatcher::kReleaseBound);
      wait = wait < 0 ? release : std::min(wait, release);
    }
    pollfd polled[2] = {{fd, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    int ready = poll(polled, 2, wait);
    if (ready < 0 && errno != EINTR) break;
    if ((polled[1].revents & (POLLHUP | POLLERR)) != 0) return 1;  // the server went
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
            writeMessage(fd, {kLive, 0, 0, m.sequence});
            break;
          case kHandOn:
            hold.handOn();
            break;
          case kReleaseAtLetGo:
            atLetGo.insert(m.a);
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
    if ((!mirrored() && atLetGo.empty()) || !hold.physicalButtonsHeld() || Clock::now() >= giveUp) {
      break;
    }
    pollfd polled{ConnectionNumber(display), POLLIN, 0};
    if (poll(&polled, 1, holder::millisUntil(giveUp)) < 0 && errno != EINTR) break;
    if ((polled.revents & (POLLHUP | POLLERR)) != 0) return 1;
  }
  for (int b : atLetGo) XTestFakeButtonEvent(display, static_cast<unsigned>(b), False, 0);
  releaseMirrored();
  return 0;
}

}  // namespace

int X11ReleaseWatcher::runHolder(const std::string& displayName) {
  // A name of its own in the process list, so that a user who sees it knows whose it is.
  prctl(PR_SET_NAME, "Pellum_bg-watch");
  signal(SIGPIPE, SIG_IGN);
  if (!holder::startedBySpawn()) {
    std::fputs("Pellum_bg: --watch is the agent's own press holder; the agent starts it\n", stderr);
    return 2;
  }
  return runChild(holder::kSocket, displayName);
}

std::unique_ptr<X11ReleaseWatcher> X11ReleaseWatcher::start(const std::string& displayName,
                                                            LogService* log) {
  auto watcher = std::unique_ptr<X11ReleaseWatcher>(new X11ReleaseWatcher(displayName, log));
  if (!watcher->spawn()) return nullptr;
  return watcher;
}

bool X11ReleaseWatcher::spawn() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  // The agent's own program again, run afresh: nothing of the agent's state, threads or
  // connections comes along.
  pid_t child = holder::spawn(ends[1], {"Pellum_bg", "--watch", displayName_});
  bool failed = child < 0;
  close(ends[1]);
  if (failed) {
    close(ends[0]);
    if (log_ != nullptr) log_->log("The press holder did not start; presses go by as before");
    return false;
  }
  socket_ = ends[0];
  child_ = child;
  unanswered_.reset();
  Message m{};
  if (readMessage(socket_, &m, 5000) != 0 || m.op == kNoDisplay) {
    if (log_ != nullptr) log_->log("The press holder did not start; presses go by as before");
    endHolder();
    return false;
  }
  holdsPresses_ = m.op == kGrabbed;
  if (m.op == kGrabTaken && log_ != nullptr) {
    log_->log(
        "Another program holds presses of the primary button (a grab on the root window): an "
        "application sees the primary press of a long press before its menu");
  }
  return true;
}

void X11ReleaseWatcher::endHolder() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  if (child_ > 0) {
    // Not reaped yet, the id is still the holder's, gone or not.
    kill(child_, SIGKILL);
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  child_ = -1;
  holdsPresses_ = false;
}

void X11ReleaseWatcher::replace(const char* why) {
  if (log_ != nullptr) log_->log(why);
  endHolder();
  // The server has let go of its grab by now or soon: what it froze goes on.
  if (holderLost_) holderLost_();
  if (!spawn()) return;
  for (int b : buttons_) send(kButton, b, 1);
  for (int k : keys_) send(kKey, k, 1);
}

bool X11ReleaseWatcher::drain() {
  for (;;) {
    Message m{};
    ssize_t n = recv(socket_, &m, sizeof m, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    if (readMessage(socket_, &m, 0) != 0) return false;
    heard(m.op);
  }
}

void X11ReleaseWatcher::heard(char op) {
  unanswered_.reset();
  if (op == kElsewhere && pressElsewhere_) pressElsewhere_();
}

X11ReleaseWatcher::~X11ReleaseWatcher() {
  if (check_ != 0) g_source_remove(check_);
  if (socket_ >= 0) close(socket_);
  if (child_ <= 0) return;
  holder::waitForEnd(child_);
}

void X11ReleaseWatcher::send(char op, int a, int b) {
  if (socket_ < 0) return;
  writeMessage(socket_, {op, static_cast<unsigned char>(a), static_cast<unsigned char>(b), 0});
}

void X11ReleaseWatcher::buttonChanged(int xtestButton, bool down) {
  if (xtestButton <= 0 || xtestButton >= 256) return;
  if (down) {
    buttons_.insert(xtestButton);
  } else {
    buttons_.erase(xtestButton);
  }
  send(kButton, xtestButton, down);
}

void X11ReleaseWatcher::keyChanged(int keycode, bool down) {
  if (keycode <= 0 || keycode >= 256) return;
  if (down) {
    keys_.insert(keycode);
  } else {
    keys_.erase(keycode);
  }
  send(kKey, keycode, down);
}

void X11ReleaseWatcher::releaseAtLetGo(int xtestButton) {
  if (xtestButton > 0 && xtestButton < 256) send(kReleaseAtLetGo, xtestButton);
}

void X11ReleaseWatcher::checkHolder() {
  if (socket_ < 0) return;
  if (!drain()) {
    replace("The press holder is gone; another is started");
  } else if (unanswered_ && Clock::now() - *unanswered_ > kHolderBound) {
    replace("The press holder has not answered for half a second; it is ended and another started");
  }
}

void X11ReleaseWatcher::alive() {
  checkHolder();
  if (socket_ < 0) return;
  auto now = Clock::now();
  if (now - lastAlive_ < std::chrono::milliseconds(20)) return;
  lastAlive_ = now;
  if (!writeMessage(socket_, {kAlive, 0, 0, 0})) return;
  if (!unanswered_) unanswered_ = now;
  // The agent may rest after this sign (the user let go): the answer is looked for once more
  // past the bound, since a holder that stopped on a press keeps the pointer frozen.
  if (check_ == 0) scheduleCheck();
}

void X11ReleaseWatcher::scheduleCheck() {
  auto due = *unanswered_ + kHolderBound + std::chrono::milliseconds(10);
  check_ = g_timeout_add(
      static_cast<guint>(holder::millisUntil(due)),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<X11ReleaseWatcher*>(data);
        self->check_ = 0;
        self->checkHolder();
        if (self->socket_ >= 0 && self->unanswered_) self->scheduleCheck();
        return G_SOURCE_REMOVE;
      },
      this);
}

void X11ReleaseWatcher::handOn() {
  if (holdsPresses_) send(kHandOn);
}

int X11ReleaseWatcher::ask(char op) {
  if (socket_ < 0) return -1;
  unsigned char sequence = ++sequence_;
  if (!writeMessage(socket_, {op, 0, 0, sequence})) return -1;
  auto deadline = Clock::now() + kAnswerBound;
  for (;;) {
    Message m{};
    int read = readMessage(socket_, &m, holder::millisUntil(deadline));
    if (read != 0) {
      // The press the question is about is frozen in the server while the holder is stopped,
      // hung or gone: it goes on once the holder does.
      replace(read == 1 ? "The press holder is gone; another is started"
                        : "The press holder did not answer; it is ended and another started");
      return -1;
    }
    heard(m.op);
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
