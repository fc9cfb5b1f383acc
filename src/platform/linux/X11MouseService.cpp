#include "platform/linux/X11MouseService.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <climits>

#include "platform/linux/X11ReleaseWatcher.h"

namespace pellum::lnx {

// How X applies the button maps, found by experiment on Xvfb. A slave's events and its own
// state (raw events' detail, XQueryDeviceState) carry the physical button. The slave's map
// (XSetDeviceButtonMapping, `xinput set-button-map`) turns it into the button its master
// receives, and the master's core map (XSetPointerMapping, `xmodmap -e "pointer = 3 2 1"`)
// turns that into the button clients see: physical 1, with the device map 3 2 1 and the core
// map 2 1 3, reaches clients as core[device[1]] = core[3] = 3. A left-handed xmodmap changes
// the master alone; the slave's map stays 1 2 3. Neither map can change a button while it is
// held (the server answers MappingBusy), so the button computed at the press holds until the
// release.
//
// The core map read is that of our client pointer, the first master: XInput has no request
// for another master's map, so a second master with a map of its own is read as the first.

int mappedButton(const std::vector<uint8_t>& deviceMap, const std::vector<uint8_t>& coreMap,
                 int physical) {
  int button = physical;
  if (button >= 1 && button <= static_cast<int>(deviceMap.size())) button = deviceMap[button - 1];
  if (button >= 1 && button <= static_cast<int>(coreMap.size())) button = coreMap[button - 1];
  return button;
}

int buttonStateBit(int xButton) {
  switch (xButton) {
    case 1:
      return 0;
    case 2:
      return 2;
    case 3:
      return 1;
    default:
      if (xButton >= 8 && xButton - 5 <= 31) return xButton - 5;
      return -1;
  }
}

X11MouseService::X11MouseService(X11Session& session) : session_(session) {
  Display* display = session_.display();
  xtestDeviceAtom_ = XInternAtom(display, "XTEST Device", True);
  handler_ = session_.addEventHandler([this](XEvent& event) { handleEvent(event); });

  // Select first and read the devices' state after, so that no press falls between the two.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, session_.root(), &mask, 1);
  enumerateDevices();
}

X11MouseService::~X11MouseService() {
  session_.removeEventHandler(handler_);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(session_.display(), session_.root(), &mask, 1);
  forgetDevices();
}

void X11MouseService::forgetDevices() {
  X11ErrorTrap trap(session_);  // a device may be gone already
  for (auto& [id, device] : devices_)
    XCloseDevice(session_.display(), static_cast<XDevice*>(device.handle));
  devices_.clear();
}

void X11MouseService::enumerateDevices() {
  forgetDevices();
  Display* display = session_.display();
  X11ErrorTrap trap(session_);
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& d = info[i];
    if (d.use != XISlavePointer || !d.enabled) continue;
    if (xtestDeviceAtom_ != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* value = nullptr;
      bool xtest =
          XIGetProperty(display, d.deviceid, xtestDeviceAtom_, 0, 1, False, AnyPropertyType, &type,
                        &format, &items, &after, &value) == Success &&
          type != None && items > 0 && format == 8 && value[0] != 0;
      if (value != nullptr) XFree(value);
      if (xtest) continue;
    }
    XDevice* handle = XOpenDevice(display, d.deviceid);
    if (handle == nullptr) continue;
    Device device;
    device.handle = handle;
    if (XDeviceState* state = XQueryDeviceState(display, handle)) {
      auto* cls = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (cls->c_class == ButtonClass) {
          auto* buttons = reinterpret_cast<XButtonState*>(cls);
          for (int b = 1; b < std::min(buttons->num_buttons + 1, 256); ++b) {
            if (buttons->buttons[b / 8] & (1 << (b % 8))) device.held[b] = 0;
          }
        }
        cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
      }
      XFreeDeviceState(state);
    }
    for (auto& [physical, logical] : device.held) logical = mappedButtonNow(device, physical);
    devices_.emplace(d.deviceid, std::move(device));
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
}

int X11MouseService::mappedButtonNow(Device& device, int physical) {
  Display* display = session_.display();
  X11ErrorTrap trap(session_);
  std::vector<uint8_t> deviceMap(256), coreMap(256);
  int n =
      XGetDeviceButtonMapping(display, static_cast<XDevice*>(device.handle), deviceMap.data(), 256);
  deviceMap.resize(trap.errorCode() == 0 ? std::clamp(n, 0, 256) : 0);
  n = XGetPointerMapping(display, coreMap.data(), 256);
  coreMap.resize(std::clamp(n, 0, 256));
  return mappedButton(deviceMap, coreMap, physical);
}

void X11MouseService::handleEvent(XEvent& event) {
  XGenericEventCookie& cookie = event.xcookie;
  if (cookie.type != GenericEvent || cookie.extension != session_.xiOpcode() ||
      cookie.data == nullptr) {
    return;
  }
  uint32_t before = heldState();
  switch (cookie.evtype) {
    case XI_HierarchyChanged:
      enumerateDevices();
      break;
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
      // The master's copy of the event and the XTEST slaves' events are not ours to count.
      auto* raw = static_cast<XIRawEvent*>(cookie.data);
      auto it = devices_.find(raw->deviceid);
      if (it == devices_.end()) break;
      // A touchscreen's touches are the applications' own (their long press, their menus):
      // the press its pointer emulation makes is no press of the user's button.
      if ((raw->flags & XIPointerEmulated) != 0) break;
      if (cookie.evtype == XI_RawButtonPress) {
        it->second.held[raw->detail] = mappedButtonNow(it->second, raw->detail);
      } else {
        it->second.held.erase(raw->detail);
      }
      break;
    }
    default:
      break;
  }
  // A wheel turn, or a button another device holds too, changes nothing that a poll would see.
  uint32_t after = heldState();
  if ((before & ~after) != 0) ++releases_;
  if (after != before) ButtonStateChanged();
}

uint32_t X11MouseService::currentButtonState() {
  // What the server sent before the loop woke has been handled already (see X11Session).
  session_.processQueuedEvents();
  if (watcher_ != nullptr) watcher_->alive();
  return heldState();
}

uint64_t X11MouseService::buttonReleaseCount() {
  session_.processQueuedEvents();
  return releases_;
}

void X11MouseService::forgetHeldButtons() {
  uint32_t before = heldState();
  // Disabled until their release, as a button that the map turns off is.
  for (auto& [id, device] : devices_) {
    for (auto& [physical, button] : device.held) button = 0;
  }
  if (before == 0) return;
  ++releases_;
  ButtonStateChanged();
}

void X11MouseService::handOnPress() {
  if (watcher_ != nullptr) watcher_->handOn();
}

uint32_t X11MouseService::heldState() const {
  uint32_t state = 0;
  for (const auto& [id, device] : devices_) {
    for (const auto& [physical, button] : device.held) {
      int bit = buttonStateBit(button);
      if (bit >= 0) state |= uint32_t{1} << bit;
    }
  }
  return state;
}

Point X11MouseService::globalMouse() {
  Window root = None, child = None;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen of the display: keep the last position.
  if (XQueryPointer(session_.display(), session_.root(), &root, &child, &rootX, &rootY, &winX,
                    &winY, &mask)) {
    auto clamp16 = [](int value) {
      return static_cast<int16_t>(std::clamp(value, int{INT16_MIN}, int{INT16_MAX}));
    };
    lastPointer_ = Point{clamp16(rootY), clamp16(rootX)};
  }
  return lastPointer_;
}

std::vector<int> X11MouseService::deviceIds() const {
  std::vector<int> ids;
  for (const auto& [id, device] : devices_) ids.push_back(id);
  return ids;
}

}  // namespace pellum::lnx
