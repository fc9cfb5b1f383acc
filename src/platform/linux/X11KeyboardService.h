#pragma once

#include "platform/Services.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

// The keys held, from XQueryKeymap (the core keyboard's keys, every keyboard's and synthetic
// presses included), at the key codes the system knows.
class X11KeyboardService : public KeyboardService {
 public:
  explicit X11KeyboardService(X11Session& session) : session_(session) {}
  KeyMap keys() override;

 private:
  X11Session& session_;
};

// The key code of an X keycode, or -1 for a key the system has no code for. Keys are known by
// position (the server's evdev keycodes), as the system's key codes are: the key left of S is
// 0 whatever the user's layout prints on it.
int keyCodeForXKeycode(int xKeycode);
// The key map of an XQueryKeymap answer (bit k of the 32 bytes is X keycode k).
KeyMap keyMapFromXKeymap(const char xKeys[32]);

}  // namespace pellum::lnx
