#include "platform/linux/X11EventPosting.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/linux/X11KeyboardService.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11ReleaseWatcher.h"

namespace pellum::lnx {

namespace {

constexpr int kPrimary = 1;
constexpr int kSecondary = 3;
// The virtual key codes of the modifiers that postKeyboardEvent maps.
constexpr uint16_t kModifierCodes[] = {55, 56, 57, 58, 59};
// How often, and how many times, releasePostedInput looks again while the user holds a button.
constexpr unsigned kReleaseRetryMilliseconds = 100;
constexpr int kReleaseRetries = 600;

bool isXTestDevice(Display* display, int deviceId, Atom xtestAtom) {
  if (xtestAtom == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  bool xtest = XIGetProperty(display, deviceId, xtestAtom, 0, 1, False, AnyPropertyType, &type,
                             &format, &items, &after, &value) == Success &&
               type != None && items > 0 && format == 8 && value[0] != 0;
  if (value != nullptr) XFree(value);
  return xtest;
}

// The buttons or keys that a device's own state shows down.
std::vector<int> heldOnDevice(Display* display, int deviceId, int inputClass) {
  std::vector<int> held;
  XDevice* device = XOpenDevice(display, deviceId);
  if (device == nullptr) return held;
  if (XDeviceState* state = XQueryDeviceState(display, device)) {
    XInputClass* cls = state->data;
    for (int c = 0; c < state->num_classes; ++c) {
      if (cls->c_class == inputClass && inputClass == ButtonClass) {
        auto* buttons = reinterpret_cast<XButtonState*>(cls);
        for (int b = 1; b < std::min(buttons->num_buttons + 1, 256); ++b) {
          if (buttons->buttons[b / 8] & (1 << (b % 8))) held.push_back(b);
        }
      } else if (cls->c_class == inputClass && inputClass == KeyClass) {
        auto* keys = reinterpret_cast<XKeyState*>(cls);
        for (int k = 0; k < std::min<int>(keys->num_keys, 256); ++k) {
          if (keys->keys[k / 8] & (1 << (k % 8))) held.push_back(k);
        }
      }
      cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
    }
    XFreeDeviceState(state);
  }
  XCloseDevice(display, device);
  return held;
}

}  // namespace

// The devices that our XTest input goes through, found afresh at each post: the user may plug
// in a mouse, and another client may change the hierarchy, at any time.
struct X11EventPosting::Devices {
  int xtestPointer = 0;   // the XTEST slave of our master pointer
  int xtestKeyboard = 0;  // that of the master keyboard paired with it
  std::vector<int> physicalPointers;
  // The XTEST slave's and the core button maps, read once per post when a button is wanted.
  mutable std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> buttonMaps;
};

X11EventPosting::X11EventPosting(X11Session& session) : session_(session) {}

X11EventPosting::~X11EventPosting() {
  if (releaseSource_ != 0) g_source_remove(releaseSource_);
  releaseAll();
}

X11EventPosting::Devices X11EventPosting::findDevices() {
  Display* display = session_.display();
  X11ErrorTrap trap(session_);
  Devices devices;
  int master = 0;
  // A client that has not yet used the pointer has none: a request that needs it makes the
  // server choose, as it would for any pointer request of ours.
  if (!XIGetClientPointer(display, None, &master)) {
    pointerMask();
    if (!XIGetClientPointer(display, None, &master)) return devices;
  }
  Atom xtestAtom = XInternAtom(display, "XTEST Device", True);
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  int keyboardMaster = 0;
  for (int i = 0; i < count; ++i) {
    if (info[i].deviceid == master) keyboardMaster = info[i].attachment;
  }
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& d = info[i];
    if (!d.enabled) continue;
    bool ours = (d.use == XISlavePointer && d.attachment == master) ||
                (d.use == XISlaveKeyboard && d.attachment == keyboardMaster);
    if (!ours) continue;
    auto kind = xtestKinds_.try_emplace({d.deviceid, d.name != nullptr ? d.name : ""}, false);
    if (kind.second) kind.first->second = isXTestDevice(display, d.deviceid, xtestAtom);
    bool xtest = kind.first->second;
    if (xtestAtom == None) xtestKinds_.erase(kind.first);  // asked again once there is one
    if (d.use == XISlavePointer) {
      if (xtest) {
        devices.xtestPointer = d.deviceid;
      } else {
        devices.physicalPointers.push_back(d.deviceid);
      }
    } else if (xtest) {
      devices.xtestKeyboard = d.deviceid;
    }
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  return devices;
}

int X11EventPosting::xtestButtonFor(int logical, const Devices& devices) {
  if (!devices.buttonMaps) {
    Display* display = session_.display();
    X11ErrorTrap trap(session_);
    std::vector<uint8_t> deviceMap(256), coreMap(256);
    int n = 0;
    if (devices.xtestPointer != 0) {
      if (XDevice* device = XOpenDevice(display, devices.xtestPointer)) {
        n = XGetDeviceButtonMapping(display, device, deviceMap.data(), 256);
        XCloseDevice(display, device);
      }
    }
    deviceMap.resize(std::clamp(n, 0, 256));
    n = XGetPointerMapping(display, coreMap.data(), 256);
    coreMap.resize(std::clamp(n, 0, 256));
    devices.buttonMaps.emplace(std::move(deviceMap), std::move(coreMap));
  }
  const auto& [deviceMap, coreMap] = *devices.buttonMaps;
  int buttons = static_cast<int>(std::max(deviceMap.size(), coreMap.size()));
  for (int b = 1; b <= buttons; ++b) {
    if (mappedButton(deviceMap, coreMap, b) == logical) return b;
  }
  return logical;  // no button reaches it: the user disabled it
}

unsigned int X11EventPosting::pointerMask() {
  Window root = None, child = None;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  XQueryPointer(session_.display(), session_.root(), &root, &child, &rootX, &rootY, &winX, &winY,
                &mask);
  return mask;
}

void X11EventPosting::sendButton(int xtestButton, bool down) {
  XTestFakeButtonEvent(session_.display(), static_cast<unsigned>(xtestButton), down, CurrentTime);
  if (watcher_ != nullptr) watcher_->buttonChanged(xtestButton, down);
}

void X11EventPosting::sendKey(int keycode, bool down) {
  XTestFakeKeyEvent(session_.display(), static_cast<unsigned>(keycode), down, CurrentTime);
  if (watcher_ != nullptr) watcher_->keyChanged(keycode, down);
}

void X11EventPosting::press(int logical, const Devices& devices) {
  int button = xtestButtonFor(logical, devices);
  sendButton(button, true);
  pressed_[logical] = button;
  if (logical == kPrimary && watcher_ != nullptr) {
    // The hold's grab has the press: it must reach clients before anything posted after it,
    // a key release that the keyboard, not frozen, would deliver first among them.
    XSync(session_.display(), False);
    watcher_->settle();
  }
}

void X11EventPosting::release(int logical, const Devices& devices) {
  auto it = pressed_.find(logical);
  if (it == pressed_.end()) return;
  int button = it->second;
  pressed_.erase(it);
  sendButton(button, false);
  // The master keeps the button while the user holds it too: release it past the user's slave.
  if (clientsSee(logical)) pressAndReleaseWhileGrabbed(button, devices);
}

void X11EventPosting::endForeignPress(int logical, const Devices& devices) {
  // A press the watcher holds has reached no client: the master is frozen on it. Thawed without
  // handing it on, it is ended inside the hold's grab, which takes the release too.
  if (logical == kPrimary && watcher_ != nullptr) {
    watcher_->letGo();
    // A holder that did not answer was replaced meanwhile, and what it froze has gone on: the
    // user may have let go already.
    if (!clientsSee(logical)) return;
  }
  pressAndReleaseWhileGrabbed(xtestButtonFor(logical, devices), devices);
}

void X11EventPosting::pressAndReleaseWhileGrabbed(int xtestButton, const Devices& devices) {
  Display* display = session_.display();
  X11ErrorTrap trap(session_);
  // No events are wanted from the grab: it is there only to detach the user's devices from the
  // master for the two requests that follow.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  std::vector<int> grabbed;
  for (int id : devices.physicalPointers) {
    XIEventMask mask{id, static_cast<int>(sizeof bits), bits};
    if (XIGrabDevice(display, id, session_.root(), CurrentTime, None, XIGrabModeAsync,
                     XIGrabModeAsync, False, &mask) == GrabSuccess) {
      grabbed.push_back(id);
    }
  }
  // The press gives the XTEST slave the button, so that its release reaches the master; the
  // master, which has the button down already, passes no press on to clients.
  XTestFakeButtonEvent(display, static_cast<unsigned>(xtestButton), True, CurrentTime);
  XTestFakeButtonEvent(display, static_cast<unsigned>(xtestButton), False, CurrentTime);
  for (int id : grabbed) XIUngrabDevice(display, id, CurrentTime);
  XSync(display, False);
}

void X11EventPosting::sweepXTestSlave(const Devices& devices) {
  Display* display = session_.display();
  X11ErrorTrap trap(session_);
  if (devices.xtestPointer != 0) {
    for (int button : heldOnDevice(display, devices.xtestPointer, ButtonClass)) {
      bool ours = false;
      for (const auto& [logical, pressed] : pressed_) ours = ours || pressed == button;
      if (!ours) sendButton(button, false);
    }
  }
  if (devices.xtestKeyboard != 0) {
    // Only the modifiers that this backend posts; another tool's keys are its own business.
    std::set<int> ourKinds;
    for (uint16_t code : kModifierCodes) ourKinds.insert(keycodeFor(code));
    for (int key : heldOnDevice(display, devices.xtestKeyboard, KeyClass)) {
      if (ourKinds.count(key) != 0 && keys_.count(key) == 0) sendKey(key, false);
    }
  }
}

void X11EventPosting::releasePostedInput() {
  releaseTries_ = 0;
  if (releaseSource_ != 0 || releasePostedInputNow()) return;
  releaseSource_ = g_timeout_add(
      kReleaseRetryMilliseconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<X11EventPosting*>(data);
        if (!self->releasePostedInputNow() && ++self->releaseTries_ < kReleaseRetries) {
          return G_SOURCE_CONTINUE;
        }
        self->releaseSource_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

bool X11EventPosting::releasePostedInputNow() {
  Display* display = session_.display();
  Devices devices = findDevices();
  X11ErrorTrap trap(session_);
  std::vector<int> buttons;
  if (devices.xtestPointer != 0) {
    std::set<int> ours = {xtestButtonFor(kPrimary, devices), xtestButtonFor(kSecondary, devices)};
    for (int button : heldOnDevice(display, devices.xtestPointer, ButtonClass)) {
      if (ours.count(button) != 0) buttons.push_back(button);
    }
  }
  std::vector<int> keys;
  if (devices.xtestKeyboard != 0) {
    std::set<int> ours;
    for (uint16_t code : kModifierCodes) ours.insert(keycodeFor(code));
    for (int key : heldOnDevice(display, devices.xtestKeyboard, KeyClass)) {
      if (ours.count(key) != 0) keys.push_back(key);
    }
  }
  if (buttons.empty() && keys.empty()) return true;
  // At the user's let-go, as the program that pressed them would have: a drag onto a menu item
  // still chooses it.
  for (int id : devices.physicalPointers) {
    if (!heldOnDevice(display, id, ButtonClass).empty() && releaseTries_ + 1 < kReleaseRetries)
      return false;
  }
  for (int key : keys) sendKey(key, false);
  for (int button : buttons) sendButton(button, false);
  XSync(display, False);
  return true;
}

void X11EventPosting::postMouseEvent(CGPoint position, bool updateMouseCursorPosition,
                                     uint32_t buttonCount, bool button1Down, bool button2Down) {
  Display* display = session_.display();
  if (updateMouseCursorPosition) {
    XTestFakeMotionEvent(display, -1, static_cast<int>(std::lround(position.x)),
                         static_cast<int>(std::lround(position.y)), CurrentTime);
  }
  const bool wantPrimary = buttonCount >= 1 && button1Down;
  const bool wantSecondary = buttonCount >= 2 && button2Down;
  Devices devices = findDevices();
  if (!wantPrimary && !wantSecondary && !swept_) {
    // The agent's first both-up, at its start: what an earlier agent that was killed left.
    sweepXTestSlave(devices);
    swept_ = true;
  }

  // A button reported down again is a drag: only the change from up presses. A button reported
  // up is made up for clients every time, whoever holds it.
  const bool primaryGoesDown = wantPrimary && !reportedPrimary_;
  const bool secondaryGoesDown = wantSecondary && !reportedSecondary_;
  reportedPrimary_ = wantPrimary;
  if (buttonCount >= 2) reportedSecondary_ = wantSecondary;

  if (!wantPrimary) {
    if (pressed_.count(kPrimary) != 0) {
      release(kPrimary, devices);
    } else if (clientsSee(kPrimary) && !leaving_) {
      endForeignPress(kPrimary, devices);
    }
  } else if (primaryGoesDown && !secondaryGoesDown && pressed_.count(kPrimary) == 0 &&
             !clientsSee(kPrimary)) {
    // With the secondary going down too, a primary press would only be ended at once.
    press(kPrimary, devices);
  }

  if (buttonCount >= 2) {
    if (secondaryGoesDown) {
      // Clients ignore a secondary press during a primary one.
      if (clientsSee(kPrimary)) {
        if (pressed_.count(kPrimary) != 0) {
          release(kPrimary, devices);
        } else {
          endForeignPress(kPrimary, devices);
        }
      }
      if (pressed_.count(kSecondary) == 0 && !clientsSee(kSecondary)) press(kSecondary, devices);
    } else if (!wantSecondary) {
      if (pressed_.count(kSecondary) != 0) {
        release(kSecondary, devices);
      } else if (clientsSee(kSecondary) && !leaving_) {
        endForeignPress(kSecondary, devices);
      }
    }
  }
  XSync(display, False);
}

int X11EventPosting::keycodeFor(uint16_t virtualKey) {
  KeySym modifier = NoSymbol;
  switch (virtualKey) {
    case 55:
      modifier = XK_Super_L;
      break;
    case 56:
      modifier = XK_Shift_L;
      break;
    case 57:
      modifier = XK_Caps_Lock;
      break;
    case 58:
      modifier = XK_Alt_L;
      break;
    case 59:
      modifier = XK_Control_L;
      break;
    default:
      break;
  }
  if (modifier != NoSymbol) {
    if (KeyCode code = XKeysymToKeycode(session_.display(), modifier)) return code;
  }
  for (int keycode = 8; keycode < 256; ++keycode) {
    if (keyCodeForXKeycode(keycode) == virtualKey) return keycode;
  }
  return 0;
}

void X11EventPosting::postKeyboardEvent(uint16_t, uint16_t virtualKey, bool keyDown) {
  int keycode = keycodeFor(virtualKey);
  if (keycode == 0) return;
  sendKey(keycode, keyDown);
  if (keyDown) {
    keys_.insert(keycode);
  } else {
    keys_.erase(keycode);
  }
  XFlush(session_.display());
}

void X11EventPosting::setLocalEventsSuppressionInterval(double seconds) {
  suppressionInterval_ = seconds;
}

std::vector<int> X11EventPosting::heldButtons() const {
  std::set<int> buttons;
  for (const auto& [logical, button] : pressed_) buttons.insert(button);
  return {buttons.begin(), buttons.end()};
}

void X11EventPosting::releaseAll() {
  if (pressed_.empty() && keys_.empty()) return;
  for (int key : keys_) sendKey(key, false);
  keys_.clear();
  if (!pressed_.empty()) {
    Devices devices = findDevices();
    while (!pressed_.empty()) release(pressed_.begin()->first, devices);
  }
  XSync(session_.display(), False);
}

void X11EventPosting::leaving() {
  leaving_ = true;
  if (watcher_ == nullptr) return;
  watcher_->handOn();
  watcher_->settle();
}

void X11EventPosting::makeUpLostPress() {
  Display* display = session_.display();
  Devices devices = findDevices();
  int master = 0;
  if (!XIGetClientPointer(display, None, &master) || !clientsSee(kPrimary)) return;
  int button = xtestButtonFor(kPrimary, devices);
  bool physicallyHeld = false;
  {
    X11ErrorTrap trap(session_);
    for (int id : devices.physicalPointers) {
      physicallyHeld = physicallyHeld || !heldOnDevice(display, id, ButtonClass).empty();
    }
  }
  if (!physicallyHeld || pressed_.count(kPrimary) != 0) return;
  // Where a client had the press (the holder had handed it on), that client's grab of the
  // pointer stays until the let-go, and ours is refused: nothing is made up then. Where nobody
  // had it, ours is refused only while the server still holds the lost holder's grab, which it
  // drops as soon as it hears that the holder is gone.
  X11ErrorTrap trap(session_);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{master, static_cast<int>(sizeof bits), bits};
  bool grabbed = false;
  for (int tries = 0; tries < 10 && !grabbed; ++tries) {
    if (tries > 0) g_usleep(10'000);
    grabbed = XIGrabDevice(display, master, session_.root(), CurrentTime, None, XIGrabModeAsync,
                           XIGrabModeAsync, False, &mask) == GrabSuccess;
  }
  if (!grabbed) return;
  // The master shows the button down, from a press that reached nobody. With the user's devices
  // detached, an XTest press and release brings it up inside our grab, where nobody sees it go;
  // past the grab, an XTest press gives clients the press the user made. The XTEST slave then
  // holds it; the holder lets go of it at the user's let-go.
  std::vector<int> detached;
  for (int id : devices.physicalPointers) {
    XIEventMask none{id, static_cast<int>(sizeof bits), bits};
    if (XIGrabDevice(display, id, session_.root(), CurrentTime, None, XIGrabModeAsync,
                     XIGrabModeAsync, False, &none) == GrabSuccess) {
      detached.push_back(id);
    }
  }
  XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
  XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
  XIUngrabDevice(display, master, CurrentTime);
  XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
  for (int id : detached) XIUngrabDevice(display, id, CurrentTime);
  XSync(display, False);
  if (watcher_ != nullptr && watcher_->pid() > 0) {
    watcher_->releaseAtLetGo(button);
  } else {
    // No holder to let go of it: the let-go is watched from here.
    releasePostedInput();
  }
}

}  // namespace pellum::lnx
