/*
 * Runs a separate process that grabs the mice and passes their frames through EvdevPressHold to
 * uinput clones, and gives the agent the calls to steer it. The two sides talk over a socket pair
 * in fixed four-byte messages; most go one way, while letGo and settle wait for an answer. The
 * child's single loop serves deadlines, new devices, mouse frames and then the agent's message.
 * When the agent goes away, the child stays until the physical buttons are up, or for a minute at
 * most, and then gives the mice back.
 */
#include "platform/wayland/EvdevHolder.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/HolderChannel.h"
#include "platform/wayland/EvdevDevices.h"
#include "platform/wayland/EvdevPressHold.h"

namespace pellum::wl {

namespace holder = lnx::holder;

namespace {

using Clock = std::chrono::steady_clock;

// One message each way is four bytes: what, two small numbers, and the sequence number that an
// answer repeats.
struct Message {
  char op;
  signed char a, b;
  unsigned char sequence;
};
// The struct goes over the socket as raw bytes, so padding or a wider field would change what is
// sent.
static_assert(sizeof(Message) == 4);

// From the agent.
constexpr char kAlive = 'A', kHandOn = 'H', kLetGo = 'L', kButton = 'B', kMove = 'M', kSettle = 'S';
// From the child: an answer, and at the start what it found.
constexpr char kAnswer = 'a', kHolding = 'G', kNoMouse = 'N', kNoPermission = 'P';

// The buttons the agent may press, by the number a message carries.
constexpr int kButtons[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};

bool writeMessage(int fd, Message m) {
  return holder::write(fd, &m, sizeof m);
}

int readMessage(int fd, Message* m, int waitMs) {
  return holder::read(fd, m, sizeof *m, waitMs);
}

// A mouse is first opened and only later grabbed; clone tells the two stages apart. Both
// descriptors are closed by closeMouse, not by a destructor.
struct Mouse {
  std::string path;
  int fd = -1;
  int clone = -1;  // -1 while it waits for its buttons to go up
  DeviceInfo info;
  FrameReader reader;
};

class Child {
 public:
  explicit Child(int socket)
      : socket_(socket), hold_([this](int mouse, const Frame& frame) {
          // The hold writes by id, so a frame for a mouse that is closed or not yet cloned is
          // dropped here.
          auto found = mice_.find(mouse);
          if (found != mice_.end() && found->second.clone >= 0) {
            writeFrame(found->second.clone, frame);
          }
        }) {}

  [[noreturn]] void run();

 private:
  // Opens the mice not opened yet; answers whether a device was refused for want of access.
  bool scan();
  void grabWaiting();
  void readMouse(int id);
  void closeMouse(int id);
  bool waiting() const {
    return std::any_of(mice_.begin(), mice_.end(),
                       [](const auto& m) { return m.second.clone < 0; });
  }

  int socket_;
  EvdevPressHold hold_;
  std::map<int, Mouse> mice_;
  std::set<std::string> known_;  // paths looked at, mice or not
  // Ids are handed out in sequence and not reused, so an id kept from before a poll cannot come to
  // mean a different mouse.
  int next_ = 0;
  int inotify_ = -1;
};

bool Child::scan() {
  bool refused = false;
  for (const std::string& path : eventDevicePaths()) {
    if (known_.count(path) > 0) continue;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Permissions may come a moment after the node (udev): looked at again then.
      if (errno == EACCES || errno == EPERM) refused = true;
      continue;
    }
    // Marked only once opened, so a refused device is tried again at the next scan, which a change
    // of its attributes brings about.
    known_.insert(path);
    DeviceInfo info;
    // Skipping clones keeps the holder from grabbing its own output and feeding it back to itself.
    if (!readDeviceInfo(fd, &info) || !info.mouse || info.clone()) {
      close(fd);
      continue;
    }
    Mouse& mouse = mice_[next_++];
    mouse.path = path;
    mouse.fd = fd;
    mouse.info = info;
  }
  grabWaiting();
  return refused;
}

void Child::grabWaiting() {
  // closeMouse erases from mice_, so failures are gathered and closed after the loop over it.
  std::vector<int> failed;
  for (auto& [id, mouse] : mice_) {
    // A mouse is taken over only while its buttons are up. Otherwise the compositor would have
    // seen the press from the real device and would get the release from the clone.
    if (mouse.clone >= 0 || buttonsDown(mouse.fd)) continue;
    mouse.clone = createClone(mouse.fd, mouse.info);
    if (mouse.clone < 0 || !grab(mouse.fd, true)) {
      failed.push_back(id);
      continue;
    }
    // What came before the grab went to the compositor already.
    mouse.reader.readAvailable(mouse.fd, [](const Frame&) {});
    hold_.addMouse(id);
  }
  for (int id : failed) closeMouse(id);
}

void Child::closeMouse(int id) {
  auto found = mice_.find(id);
  if (found == mice_.end()) return;
  // The hold drops the mouse while its clone is still open, so anything it writes in doing so can
  // still be delivered.
  hold_.removeMouse(id);
  if (found->second.clone >= 0) {
    grab(found->second.fd, false);
    close(found->second.clone);
  }
  close(found->second.fd);
  // Forgetting the path lets a device that returns under the same name be opened again.
  known_.erase(found->second.path);
  mice_.erase(found);
}

void Child::readMouse(int id) {
  Mouse& mouse = mice_.at(id);
  auto now = Clock::now();
  if (!mouse.reader.readAvailable(mouse.fd,
                                  [&](const Frame& frame) { hold_.handleFrame(id, frame, now); })) {
    // The file ended or failed, as on unplugging. The reference to the mouse is dead after this,
    // and callers must look the id up again.
    closeMouse(id);
  }
}

void Child::run() {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch is set before the first scan, so a device that appears during the scan still raises
  // an event.
  if (inotify_ >= 0) inotify_add_watch(inotify_, "/dev/input", IN_CREATE | IN_ATTRIB);
  bool refused = scan();
  // Opened only to learn whether clones can be made. Without it the answer is no permission, even
  // if mice were found.
  int uinput = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  bool noUinput = uinput < 0;
  if (uinput >= 0) close(uinput);
  char start = !mice_.empty() ? kHolding : (refused || noUinput) ? kNoPermission : kNoMouse;
  if (noUinput && !mice_.empty()) start = kNoPermission;
  writeMessage(socket_, {start, 0, 0, 0});

  Clock::time_point lastAlive = Clock::now();
  bool agentGone = false;
  auto giveUp = Clock::time_point::max();
  for (;;) {
    auto now = Clock::now();
    hold_.checkDeadline(now);
    bool silent = now >= lastAlive + EvdevHolder::kReleaseBound;
    // Posted buttons are released once the agent has been silent for the bound or is gone, but not
    // while the hand still holds a physical button.
    if (hold_.postedHeld() && (silent || agentGone) && !hold_.physicalButtonsHeld()) {
      hold_.releasePosted();
    }
    if (agentGone && (!hold_.physicalButtonsHeld() || now >= giveUp)) break;

    // The poll sleeps until the nearest deadline, and -1 means without limit. With a hold due in
    // 120 ms and a mouse still waiting for its buttons, the wait is 50.
    int wait = -1;
    if (hold_.holding()) wait = holder::millisUntil(hold_.deadline());
    // Once the agent is silent this bound has passed and would give no time to wait, so the loop
    // would spin while a button stays down. The mouse's own release wakes it instead.
    if (hold_.postedHeld() && !silent) {
      int release = holder::millisUntil(lastAlive + EvdevHolder::kReleaseBound);
      wait = wait < 0 ? release : std::min(wait, release);
    }
    if (waiting()) wait = wait < 0 ? 50 : std::min(wait, 50);
    if (agentGone)
      wait = wait < 0 ? holder::millisUntil(giveUp) : std::min(wait, holder::millisUntil(giveUp));

    std::vector<pollfd> polled;
    std::vector<int> ids;
    // poll skips negative descriptors, so the entry keeps its place when the agent is gone: 0 is
    // the socket, 1 inotify, and mice start at 2. A closed socket left in would wake every poll.
    polled.push_back({agentGone ? -1 : socket_, POLLIN, 0});
    polled.push_back({inotify_, POLLIN, 0});
    for (auto& [id, mouse] : mice_) {
      if (mouse.clone < 0) continue;
      polled.push_back({mouse.fd, POLLIN, 0});
      ids.push_back(id);
    }
    int ready = poll(polled.data(), polled.size(), wait);
    // After an interrupted poll the revents are still the zeros set above, so the rest of the pass
    // does no harm.
    if (ready < 0 && errno != EINTR) break;
    if (waiting()) grabWaiting();
    if ((polled[1].revents & POLLIN) != 0) {
      char buffer[4096];
      // The events are only drained; scan compares the directory with known_ to find what is new.
      while (read(inotify_, buffer, sizeof buffer) > 0) {
      }
      scan();
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      // Grabbing, scanning or an earlier read may have closed a mouse since ids was filled, hence
      // the lookup.
      if (polled[i + 2].revents != 0 && mice_.count(ids[i]) > 0) readMouse(ids[i]);
    }
    if (!agentGone && (polled[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      Message m{};
      int got = readMessage(socket_, &m, 0);
      if (got == 1) {
        // The agent is gone: nothing waits for it, and what it pressed goes at the let-go.
        agentGone = true;
        hold_.handOn();
        giveUp = Clock::now() + std::chrono::minutes(1);
        continue;
      }
      if (got != 0) continue;
      switch (m.op) {
        case kAlive:
          lastAlive = Clock::now();
          hold_.agentAlive(lastAlive);
          break;
        case kHandOn:
          hold_.handOn();
          break;
        case kButton:
          // The number comes from the socket and is checked before it indexes kButtons.
          if (m.a >= 0 && m.a < 3) hold_.post(kButtons[static_cast<int>(m.a)], m.b != 0);
          break;
        case kMove:
          hold_.postMove(m.a, m.b);
          break;
        case kLetGo:
        case kSettle: {
          // What the mice sent before the question is acted on first: the press it is about may
          // still be on its way.
          for (int id : ids) {
            if (mice_.count(id) > 0) readMouse(id);
          }
          bool held = m.op == kLetGo ? hold_.letGo() : hold_.holding();
          writeMessage(socket_, {kAnswer, static_cast<signed char>(held), 0, m.sequence});
          break;
        }
        default:
          break;
      }
    }
  }
  hold_.releasePosted();
  // The ids are copied first because closeMouse erases from the map.
  std::vector<int> all;
  for (auto& [id, mouse] : mice_) all.push_back(id);
  for (int id : all) closeMouse(id);
  _exit(0);
}

}  // namespace

int EvdevHolder::runHolder() {
  if (!holder::startedBySpawn()) {
    std::fprintf(stderr, "The press holder runs only as the agent starts it.\n");
    return 2;
  }
  prctl(PR_SET_NAME, "Pellum_bg-hold");
  // Writing to a socket whose other end has closed must fail with an error, not kill the process
  // while it holds the mice.
  signal(SIGPIPE, SIG_IGN);
  Child(holder::kSocket).run();
  return 0;
}

std::unique_ptr<EvdevHolder> EvdevHolder::start(Start* start) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  // The program run afresh, never a fork of a process that has threads; it outlives the agent
  // to give the mice back.
  pid_t child = holder::spawn(ends[1], {"Pellum_bg", kOption});
  bool failed = child < 0;
  if (failed) {
    close(ends[0]);
    close(ends[1]);
    return nullptr;
  }
  // With the agent's copy of the child's end closed, the child's exit shows up here as an end of
  // file.
  close(ends[1]);
  // Built before the wait, so that returning on a failed or late first message still closes the
  // socket and waits for the child.
  auto holder = std::unique_ptr<EvdevHolder>(new EvdevHolder(ends[0], child));
  Message m{};
  if (readMessage(ends[0], &m, 5000) != 0) return nullptr;
  *start = m.op == kHolding   ? Start::holding
           : m.op == kNoMouse ? Start::noMouse
                              : Start::noPermission;
  return holder;
}

EvdevHolder::~EvdevHolder() {
  // Closing the socket tells the child that the agent is gone, so it has to come before the wait.
  close(socket_);
  holder::waitForEnd(child_);
}

void EvdevHolder::send(char op, int a, int b) {
  writeMessage(socket_, {op, static_cast<signed char>(std::clamp(a, -128, 127)),
                         static_cast<signed char>(std::clamp(b, -128, 127)), 0});
}

void EvdevHolder::alive() {
  auto now = Clock::now();
  // Limits the traffic when called often: calls at 0, 5, 19 and 20 ms send at 0 and 20.
  if (now - lastAlive_ < std::chrono::milliseconds(20)) return;
  lastAlive_ = now;
  send(kAlive);
}

void EvdevHolder::handOn() {
  send(kHandOn);
}

// An answer that comes after its question timed out stays in the socket. If question 7 gave up,
// its answer is read and skipped while 8 waits, because the numbers differ. Answers -1 on failure
// or timeout, which letGo reports as false.
int EvdevHolder::ask(char op) {
  unsigned char sequence = ++sequence_;
  if (!writeMessage(socket_, {op, 0, 0, sequence})) return -1;
  auto deadline = Clock::now() + kAnswerBound;
  for (;;) {
    Message m{};
    if (readMessage(socket_, &m, holder::millisUntil(deadline)) != 0) return -1;
    if (m.op == kAnswer && m.sequence == sequence) return m.a;
  }
}

bool EvdevHolder::letGo() {
  return ask(kLetGo) == 1;
}

void EvdevHolder::settle() {
  // The answer's value is not needed; waiting for it means the child has first read what its mice
  // had sent.
  ask(kSettle);
}

void EvdevHolder::post(int button, bool down) {
  for (int i = 0; i < 3; ++i) {
    // A button outside kButtons matches nothing and is not sent.
    if (kButtons[i] == button) send(kButton, i, down ? 1 : 0);
  }
}

void EvdevHolder::move(int dx, int dy) {
  while (dx != 0 || dy != 0) {
    // A message carries one signed byte per axis, so long moves are split: 300, -10 goes as 127,
    // -10, then 127, 0, then 46, 0.
    int stepX = std::clamp(dx, -127, 127), stepY = std::clamp(dy, -127, 127);
    send(kMove, stepX, stepY);
    dx -= stepX;
    dy -= stepY;
  }
}

std::string EvdevHolder::accessHint() {
  const passwd* user = getpwuid(getuid());
  std::string name = user != nullptr ? user->pw_name : "$USER";
  return "To hold presses on Wayland, Pellum needs the mice and /dev/uinput: as root, run "
         "echo 'KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\", "
         "OPTIONS+=\"static_node=uinput\"' > /etc/udev/rules.d/70-pellum-uinput.rules && "
         "udevadm trigger && adduser " +
         name + " input, then log in again.";
}

}  // namespace pellum::wl
