/*
 * Drives the X server's inputtest driver over its Unix socket, sending touches, motion, buttons
 * and scrolling as plain structs. The constructor connects and exchanges versions before an event
 * can go out; after that each event is written whole and followed by sync(), which blocks until
 * the driver answers. Screen positions are scaled to the driver's range, while moveBy and scroll
 * send relative values. Touches and buttons still held are kept in touches_ and buttons_, so that
 * the destructor can let go of them.
 */
#include "support/InputTestDevice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace pellum::test {

namespace {

// The driver's protocol, version 1.0, as its header in the X server's sources defines it.
enum EventType : uint32_t {
  // These go over the socket as numbers counted from 0, so their order is part of the protocol.
  kClientVersion,
  kWaitForSync,
  kMotion,
  kProximity,
  kButton,
  kKey,
  kTouch,
};
constexpr uint32_t kTouchBegin = 18, kTouchUpdate = 19, kTouchEnd = 20;  // XI_Touch*
constexpr int kMaxValuators = 64;

// Starts each message; length counts the whole message, this header included. The structs are sent
// as they lie in memory, so the order and width of their fields must stay as they are.
struct Header {
  uint32_t length;
  uint32_t type;
};
struct Valuators {
  uint32_t hasUnaccelerated = 0;
  uint8_t mask[(kMaxValuators + 7) / 8] = {};
  double values[kMaxValuators] = {};
  double unaccelerated[kMaxValuators] = {};
  // Marks the axis as present and stores its value: axis 3 sets bit 3 of mask[0] and values[3]. An
  // axis never set keeps its bit clear.
  void set(int axis, double value) {
    mask[axis / 8] |= static_cast<uint8_t>(1u << (axis % 8));
    values[axis] = value;
  }
};
struct ClientVersion {
  Header header;
  uint16_t major, minor;
};
struct Motion {
  Header header;
  uint32_t isAbsolute;
  Valuators valuators;
};
struct Button {
  Header header;
  int32_t isAbsolute;
  int32_t button;
  uint32_t isPress;
  Valuators valuators;
};
struct Touch {
  Header header;
  uint32_t touchId;
  uint32_t touchType;
  Valuators valuators;
};

// A stream may hand over a message in pieces, so this reads on until length bytes are there; false
// when the socket ends or fails first.
bool readAll(int fd, void* data, size_t length) {
  auto* bytes = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = read(fd, bytes, length);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

InputTestDevice::InputTestDevice(const std::string& socketPath, int screenWidth, int screenHeight)
    : width_(screenWidth), height_(screenHeight) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the array is refused too, as strcpy needs room for the closing null.
  if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
  std::strcpy(address.sun_path, socketPath.c_str());
  // The socket appears when the server enables the device, a moment after it is up.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each try takes a new socket, as one whose connect failed cannot be relied on for another.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("cannot connect to " + socketPath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ClientVersion version{{sizeof(ClientVersion), kClientVersion}, 1, 0};
  send(&version, sizeof version);
  ClientVersion answer{};
  // The answer has the same layout as the request. Only the major version has to agree.
  if (!readAll(fd_, &answer, sizeof answer) || answer.major != 1) {
    // The destructor does not run for a constructor that throws, so the socket is closed here.
    close(fd_);
    throw std::runtime_error("the inputtest driver at " + socketPath + " did not answer");
  }
}

InputTestDevice::~InputTestDevice() {
  // Sending throws once the server has gone, and an exception must not leave a destructor. The
  // first failure gives up the remaining releases, but the socket is still closed.
  try {
    // Loops over a copy, because touchEnd erases from touches_ and would invalidate the iterator.
    for (int id : std::set<int>(touches_)) touchEnd(id);
    for (int button : std::set<int>(buttons_)) {
      if (absolute_) {
        release(button, lastX_, lastY_);
      } else {
        release(button);
      }
    }
  } catch (const std::exception&) {
  }
  if (fd_ >= 0) close(fd_);
}

// Maps the screen's width to 0..65536: on a screen 1920 wide, x = 960 becomes 32768.
double InputTestDevice::unitsX(double x) const {
  return x * 65536.0 / width_;
}

double InputTestDevice::unitsY(double y) const {
  return y * 65536.0 / height_;
}

void InputTestDevice::send(const void* event, unsigned length) {
  const auto* bytes = static_cast<const char*>(event);
  while (length > 0) {
    ssize_t n = write(fd_, bytes, length);
    if (n <= 0) throw std::runtime_error("the inputtest socket closed");
    bytes += n;
    length -= static_cast<unsigned>(n);
  }
}

// Sends a bare header and waits for one back; its content is not looked at. It has to be read each
// time, or it would be taken for the answer to the next sync.
void InputTestDevice::sync() {
  Header wait{sizeof(Header), kWaitForSync};
  send(&wait, sizeof wait);
  Header done{};
  if (!readAll(fd_, &done, sizeof done)) throw std::runtime_error("no answer to a sync");
}

void InputTestDevice::touchBegin(int id, double x, double y) {
  Touch t{{sizeof(Touch), kTouch}, static_cast<uint32_t>(id), kTouchBegin, {}};
  t.valuators.set(0, unitsX(x));
  t.valuators.set(1, unitsY(y));
  send(&t, sizeof t);
  // Noted after the send but before the sync: a touch that never went out is not ended later,
  // while one whose sync failed still is.
  touches_.insert(id);
  sync();
}

void InputTestDevice::touchUpdate(int id, double x, double y) {
  Touch t{{sizeof(Touch), kTouch}, static_cast<uint32_t>(id), kTouchUpdate, {}};
  t.valuators.set(0, unitsX(x));
  t.valuators.set(1, unitsY(y));
  send(&t, sizeof t);
  sync();
}

void InputTestDevice::touchEnd(int id) {
  Touch t{{sizeof(Touch), kTouch}, static_cast<uint32_t>(id), kTouchEnd, {}};
  // An end carries no position, so its mask stays empty.
  send(&t, sizeof t);
  touches_.erase(id);
  sync();
}

void InputTestDevice::moveTo(double x, double y) {
  Motion m{{sizeof(Motion), kMotion}, 1, {}};
  m.valuators.set(0, unitsX(x));
  m.valuators.set(1, unitsY(y));
  send(&m, sizeof m);
  absolute_ = true;
  lastX_ = x;
  lastY_ = y;
  sync();
}

void InputTestDevice::press(int button, double x, double y) {
  Button b{{sizeof(Button), kButton}, 1, button, 1, {}};
  b.valuators.set(0, unitsX(x));
  b.valuators.set(1, unitsY(y));
  send(&b, sizeof b);
  // Remembered so that the destructor can release a held button at the last absolute position.
  absolute_ = true;
  lastX_ = x;
  lastY_ = y;
  buttons_.insert(button);
  sync();
}

void InputTestDevice::release(int button, double x, double y) {
  Button b{{sizeof(Button), kButton}, 1, button, 0, {}};
  b.valuators.set(0, unitsX(x));
  b.valuators.set(1, unitsY(y));
  send(&b, sizeof b);
  buttons_.erase(button);
  sync();
}

void InputTestDevice::moveBy(double dx, double dy) {
  Motion m{{sizeof(Motion), kMotion}, 0, {}};
  // Distances go out as given, without the scaling that positions get.
  m.valuators.set(0, dx);
  m.valuators.set(1, dy);
  send(&m, sizeof m);
  sync();
}

void InputTestDevice::press(int button) {
  // Relative with no axis set: the button acts wherever the pointer is.
  Button b{{sizeof(Button), kButton}, 0, button, 1, {}};
  send(&b, sizeof b);
  buttons_.insert(button);
  sync();
}

void InputTestDevice::release(int button) {
  Button b{{sizeof(Button), kButton}, 0, button, 0, {}};
  send(&b, sizeof b);
  buttons_.erase(button);
  sync();
}

void InputTestDevice::scroll(double notches) {
  Motion m{{sizeof(Motion), kMotion}, 0, {}};
  // Scrolling is relative motion on axis 3, at 120 units a notch: scroll(-2) sends -240, and half
  // a notch sends 60.
  m.valuators.set(3, notches * 120);
  send(&m, sizeof m);
  sync();
}

}  // namespace pellum::test
