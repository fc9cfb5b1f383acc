#include "platform/linux/X11KeyboardService.h"
#include "platform/wayland/EvdevInputState.h"

namespace pellum::wl {

KeyMap keyMapFromEvdevKeys(const std::vector<int>& codes) {
  // The X11 backend's table, through the keymap it reads: X keycode k is evdev code k - 8.
  char xKeys[32] = {};
  for (int code : codes) {
    int keycode = code + 8;
    if (keycode >= 0 && keycode < 256) xKeys[keycode / 8] |= static_cast<char>(1 << (keycode % 8));
  }
  return lnx::keyMapFromXKeymap(xKeys);
}

}  // namespace pellum::wl
