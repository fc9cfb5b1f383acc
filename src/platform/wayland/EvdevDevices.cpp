/*
 * Reads events from input devices in whole frames, asks the kernel what a device is and what it
 * holds down, and builds uinput copies of devices. FrameReader keeps unfinished input between
 * calls, while the other functions keep no state and work on the descriptor given. A copy takes
 * its name and ids from what readDeviceInfo found, and its event bits from the open device itself.
 */
#include "platform/wayland/EvdevDevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pellum::wl {

namespace {

constexpr size_t kEventSize = sizeof(input_event);

// The kernel fills these masks as arrays of longs. With 64-bit longs, bit 272 is bit 16 of word 4;
// a bit past the end counts as unset.
bool hasBit(const std::vector<unsigned long>& bits, int bit) {
  constexpr int per = 8 * sizeof(unsigned long);
  size_t word = static_cast<size_t>(bit / per);
  return word < bits.size() && ((bits[word] >> (bit % per)) & 1UL) != 0;
}

std::vector<unsigned long> readBits(int fd, int type, int max) {
  constexpr int per = 8 * sizeof(unsigned long);
  std::vector<unsigned long> bits(static_cast<size_t>(max / per + 1), 0);
  // A failed query leaves an empty mask, so callers see a device without such codes and need no
  // error path.
  if (ioctl(fd, EVIOCGBIT(type, bits.size() * sizeof(unsigned long)), bits.data()) < 0) {
    std::fill(bits.begin(), bits.end(), 0);
  }
  return bits;
}

}  // namespace

// Reads until the file would block, which is the normal end and answers true. Part of an event
// stays in bytes_ and part of a frame in pending_, so a reader must stay with one device for its
// whole life.
bool FrameReader::readAvailable(int fd, const std::function<void(const Frame&)>& frame) {
  unsigned char buffer[64 * kEventSize];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    bytes_.insert(bytes_.end(), buffer, buffer + n);
    // Only whole events are decoded: with 24-byte events, 60 bytes give 48 now, and 12 wait for
    // the next read.
    size_t whole = bytes_.size() / kEventSize * kEventSize;
    for (size_t at = 0; at < whole; at += kEventSize) {
      input_event e;
      std::memcpy(&e, bytes_.data() + at, kEventSize);
      if (e.type == EV_SYN && e.code == SYN_DROPPED) {
        // The events gathered so far belong to a frame that can no longer be completed. The marker
        // is passed on alone, so the receiver learns of the gap.
        pending_.clear();
        dropping_ = true;
        frame(Frame{e});
        continue;
      }
      if (e.type == EV_SYN && e.code == SYN_REPORT) {
        // This report closes the damaged stretch and is swallowed with it; the next event starts a
        // fresh frame.
        if (dropping_) {
          dropping_ = false;
          pending_.clear();
          continue;
        }
        pending_.push_back(e);
        Frame done;
        // Swapped out so that pending_ is already empty when the callback runs.
        done.swap(pending_);
        frame(done);
        continue;
      }
      if (!dropping_) pending_.push_back(e);
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(whole));
  }
}

bool writeFrame(int fd, const Frame& frame) {
  const auto* data = reinterpret_cast<const char*>(frame.data());
  size_t size = frame.size() * kEventSize;
  for (;;) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A short write counts as failure and the rest is not sent.
    return n == static_cast<ssize_t>(size);
  }
}

bool readDeviceInfo(int fd, DeviceInfo* info) {
  int version = 0;
  // Any event device answers this request, so a failure means the file is something else. The
  // later queries may fail and just leave their fields empty.
  if (ioctl(fd, EVIOCGVERSION, &version) < 0) return false;
  char text[256] = {};
  if (ioctl(fd, EVIOCGNAME(sizeof text - 1), text) >= 0) info->name = text;
  std::memset(text, 0, sizeof text);
  if (ioctl(fd, EVIOCGPHYS(sizeof text - 1), text) >= 0) info->phys = text;
  ioctl(fd, EVIOCGID, &info->id);
  auto types = readBits(fd, 0, EV_MAX);
  auto keys = readBits(fd, EV_KEY, KEY_MAX);
  auto rel = readBits(fd, EV_REL, REL_MAX);
  info->mouse = hasBit(types, EV_REL) && hasBit(rel, REL_X) && hasBit(rel, REL_Y) &&
                hasBit(keys, BTN_LEFT) && !hasBit(types, EV_ABS);
  info->keyboard = hasBit(keys, KEY_A) || hasBit(keys, KEY_LEFTCTRL);
  return true;
}

std::vector<int> keysDown(int fd) {
  auto down = std::vector<unsigned long>(KEY_MAX / (8 * sizeof(unsigned long)) + 1, 0);
  std::vector<int> codes;
  if (ioctl(fd, EVIOCGKEY(down.size() * sizeof(unsigned long)), down.data()) < 0) return codes;
  for (int code = 0; code <= KEY_MAX; ++code) {
    if (hasBit(down, code)) codes.push_back(code);
  }
  return codes;
}

bool buttonsDown(int fd) {
  auto down = keysDown(fd);
  return std::any_of(down.begin(), down.end(), [](int code) { return code >= BTN_MISC; });
}

int createClone(int fd, const DeviceInfo& info) {
  int clone = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (clone < 0) return -1;
  // close() may change errno, which the caller reads to learn why the clone failed.
  auto fail = [clone] {
    int saved = errno;
    close(clone);
    errno = saved;
    return -1;
  };
  auto types = readBits(fd, 0, EV_MAX);
  struct Kind {
    int type, max;
    unsigned long request;
  };
  const Kind kinds[] = {{EV_KEY, KEY_MAX, UI_SET_KEYBIT},
                        {EV_REL, REL_MAX, UI_SET_RELBIT},
                        {EV_MSC, MSC_MAX, UI_SET_MSCBIT}};
  // uinput takes the event bits, properties and physical path only before UI_DEV_CREATE, so
  // everything is declared first and the device is created last.
  if (ioctl(clone, UI_SET_EVBIT, EV_SYN) < 0) return fail();
  for (const Kind& kind : kinds) {
    // Keys are enabled even when the source reports none, because the three buttons added below
    // need them.
    if (!hasBit(types, kind.type) && kind.type != EV_KEY) continue;
    if (ioctl(clone, UI_SET_EVBIT, kind.type) < 0) return fail();
    auto bits = readBits(fd, kind.type, kind.max);
    for (int code = 0; code <= kind.max; ++code) {
      if (hasBit(bits, code) && ioctl(clone, kind.request, code) < 0) return fail();
    }
  }
  for (int button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) ioctl(clone, UI_SET_KEYBIT, button);
  unsigned long propBits[1] = {0};
  if (ioctl(fd, EVIOCGPROP(sizeof propBits), propBits) >= 0) {
    for (int prop = 0; prop < INPUT_PROP_CNT && prop < 64; ++prop) {
      if (((propBits[0] >> prop) & 1UL) != 0) ioctl(clone, UI_SET_PROPBIT, prop);
    }
  }
  if (ioctl(clone, UI_SET_PHYS, kClonePhys) < 0) return fail();
  uinput_setup setup{};
  setup.id = info.id;
  // The structure starts zeroed and one byte is left out of the copy, so a name that is too long
  // is cut and still ends in a zero.
  std::strncpy(setup.name, info.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
  if (ioctl(clone, UI_DEV_SETUP, &setup) < 0 || ioctl(clone, UI_DEV_CREATE) < 0) return fail();
  return clone;
}

bool grab(int fd, bool on) {
  return ioctl(fd, EVIOCGRAB, on ? 1 : 0) == 0;
}

std::vector<std::string> eventDevicePaths() {
  // Sorting on the number puts event2 before event10, which sorting on the path alone would not.
  std::vector<std::pair<int, std::string>> found;
  if (DIR* dir = opendir("/dev/input")) {
    while (dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, "event", 5) != 0) continue;
      found.emplace_back(std::atoi(entry->d_name + 5), std::string("/dev/input/") + entry->d_name);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& [number, path] : found) paths.push_back(path);
  return paths;
}

}  // namespace pellum::wl
