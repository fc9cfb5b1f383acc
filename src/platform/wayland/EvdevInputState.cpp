/*
 * Tells which mouse buttons and keyboard keys are down by asking the kernel for each open device's
 * current state, not by following events. Both queries first bring the open descriptors in line
 * with the listed event devices, then merge the devices' answers, so a button held on two mice
 * counts once. The descriptors stay open between queries and are closed when their path leaves the
 * list or the object goes.
 */
#include "platform/wayland/EvdevInputState.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <set>

#include "platform/wayland/EvdevDevices.h"

namespace pellum::wl {

EvdevInputState::~EvdevInputState() {
  for (auto& [path, device] : devices_) close(device.fd);
}

void EvdevInputState::refresh() {
  std::vector<std::string> listed = eventDevicePaths();
  // The same list as last time ends the work here, so a path that was passed over is tried again
  // only after the list has changed.
  if (listed == listed_) return;
  listed_ = listed;
  std::set<std::string> present(listed.begin(), listed.end());
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (present.count(it->first) == 0) {
      close(it->second.fd);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& path : listed) {
    if (devices_.count(path) > 0) continue;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    DeviceInfo info;
    if (!readDeviceInfo(fd, &info) || info.clone() || (!info.mouse && !info.keyboard)) {
      close(fd);
      continue;
    }
    devices_[path] = {fd, info.mouse, info.keyboard};
  }
}

uint32_t EvdevInputState::buttons() {
  refresh();
  uint32_t state = 0;
  for (auto& [path, device] : devices_) {
    if (device.mouse) state |= buttonStateFromEvdevKeys(keysDown(device.fd));
  }
  return state;
}

std::vector<int> EvdevInputState::keys() {
  refresh();
  std::set<int> held;
  for (auto& [path, device] : devices_) {
    if (!device.keyboard) continue;
    for (int code : keysDown(device.fd)) {
      // BTN_MISC is 0x100: button codes start there and are left out, even from a device that is
      // keyboard and mouse in one.
      if (code < BTN_MISC) held.insert(code);
    }
  }
  return {held.begin(), held.end()};
}

uint32_t buttonStateFromEvdevKeys(const std::vector<int>& codes) {
  uint32_t state = 0;
  for (int code : codes) {
    // BTN_SIDE to BTN_TASK are consecutive codes: BTN_EXTRA, one past BTN_SIDE, gives bit 4, so
    // left and extra together give 1 + 16 = 17. Other codes give no bit.
    int bit = code == BTN_LEFT                       ? 0
              : code == BTN_RIGHT                    ? 1
              : code == BTN_MIDDLE                   ? 2
              : code >= BTN_SIDE && code <= BTN_TASK ? 3 + (code - BTN_SIDE)
                                                     : -1;
    if (bit >= 0) state |= 1u << bit;
  }
  return state;
}

}  // namespace pellum::wl
