#pragma once

// The buttons and keys that the user's devices hold, read from the devices' own state
// (EVIOCGKEY), which a grab by the press holder leaves readable and which synthetic input on
// the holder's clones never touches: the clones are left out. Reading it needs read access to
// the event devices, as the holder does.
//
// The devices are opened once and kept; the list is read again when /dev/input changes (a
// device plugged in or out), so that a reading costs one system call per device.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::wl {

class EvdevInputState {
 public:
  EvdevInputState() = default;
  ~EvdevInputState();
  EvdevInputState(const EvdevInputState&) = delete;
  EvdevInputState& operator=(const EvdevInputState&) = delete;

  // The mice's buttons as MouseService::currentButtonState() gives them.
  uint32_t buttons();
  // The evdev key codes the keyboards hold.
  std::vector<int> keys();

 private:
  struct Device {
    int fd = -1;
    bool mouse = false, keyboard = false;
  };
  void refresh();
  std::map<std::string, Device> devices_;
  std::vector<std::string> listed_;
};

// Bit 0 the primary (BTN_LEFT), 1 the secondary (BTN_RIGHT), 2 the middle, 3 and up the side
// and extra buttons and the rest of the mouse's buttons in their order.
uint32_t buttonStateFromEvdevKeys(const std::vector<int>& codes);
// The system's key map of evdev key codes: a key is known by its position, as the X11 backend
// knows it (an evdev code is an X keycode less 8).
KeyMap keyMapFromEvdevKeys(const std::vector<int>& codes);

// The keys held on Wayland.
class EvdevKeyboardService : public KeyboardService {
 public:
  explicit EvdevKeyboardService(EvdevInputState& state) : state_(state) {}
  KeyMap keys() override { return keyMapFromEvdevKeys(state_.keys()); }

 private:
  EvdevInputState& state_;
};

}  // namespace pellum::wl
