#pragma once

// The thin layer between the holder and the kernel: event devices read frame by frame, clones
// made through uinput and written frame by frame, grabs, and the keys a device holds. The
// reading and writing work on any file (a pipe in the tests); the rest needs a real device.

#include <linux/input.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/wayland/EvdevPressHold.h"

namespace pellum::wl {

// Splits what a device's file gives into frames: events up to a SYN_REPORT, or a SYN_DROPPED
// alone (the kernel's buffer overflowed; what follows it up to the next report is dropped by
// the reader, as the kernel's documentation asks).
class FrameReader {
 public:
  // Reads what the file has without waiting (it is non-blocking) and calls frame for each
  // complete one. Answers false when the file ended or failed (a device unplugged: ENODEV).
  bool readAvailable(int fd, const std::function<void(const Frame&)>& frame);

 private:
  std::vector<unsigned char> bytes_;
  Frame pending_;
  bool dropping_ = false;
};

// Writes a frame as one write; answers whether all of it went.
bool writeFrame(int fd, const Frame& frame);

// Clones made by the holder say so in their physical path, so that nothing takes them for the
// user's mice or keyboards.
inline constexpr const char* kClonePhys = "pellum/clone";

struct DeviceInfo {
  std::string name;
  std::string phys;
  input_id id{};
  // A relative pointer with a primary button: a mouse or a trackball, not a touchpad or tablet.
  bool mouse = false;
  // A device with letter keys or modifiers.
  bool keyboard = false;
  bool clone() const { return phys == kClonePhys; }
};
// What the kernel says of an open event device; false when it is none.
bool readDeviceInfo(int fd, DeviceInfo* info);
// The keys and buttons the device holds down now (EVIOCGKEY): its own state, which a grab by
// another process leaves readable.
std::vector<int> keysDown(int fd);
// Whether the device holds one of its buttons (BTN_MISC and up) down.
bool buttonsDown(int fd);
// Makes a uinput device with the same name, ids and event bits as the open device fd, and the
// primary, secondary and middle buttons whatever it has (a one-button mouse's clone can still
// press the secondary button); answers its open uinput file, or -1 (errno says why).
int createClone(int fd, const DeviceInfo& info);
bool grab(int fd, bool on);
// /dev/input/event*, by number.
std::vector<std::string> eventDevicePaths();

}  // namespace pellum::wl
