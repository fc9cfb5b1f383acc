#include "platform/linux/X11PressHold.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pellum::lnx {

namespace {

int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// The valuator values of a raw event for axes 0 and 1, where present.
void xyOf(const XIRawEvent& raw, double* dx, double* dy) {
  const double* value = raw.valuators.values;
  for (int axis = 0; axis < raw.valuators.mask_len * 8 && axis < 2; ++axis) {
    if (!XIMaskIsSet(raw.valuators.mask, axis)) continue;
    *(axis == 0 ? dx : dy) = *value++;
  }
}

}  // namespace

X11PressHold::X11PressHold(Display* display)
    : display_(display), root_(DefaultRootWindow(display)) {
  int event = 0, error = 0;
  XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error);
  xtestAtom_ = XInternAtom(display_, "XTEST Device", True);
  // This process's connection is its own: a device that went away is no reason to stop.
  XSetErrorHandler(&ignoreErrors);
}

X11PressHold::~X11PressHold() {
  ungrab();
  if (grabs_ != nullptr) XCloseDisplay(grabs_);
}

void X11PressHold::ungrab() {
  handOn();
  if (!grabbed_) return;
  grabbed_ = false;
  ungrabSlaves();
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  XIUngrabButton(display_, XIAllMasterDevices, 1, root_, 1, &any);
  XSync(display_, False);
}

void X11PressHold::grabSlaves() {
  ungrabSlaves();
  // On a connection of their own: the server keeps a device's raw events from the client whose
  // grab on the root window holds that device, and this one reads them.
  if (grabs_ == nullptr) grabs_ = XOpenDisplay(DisplayString(display_));
  if (grabs_ == nullptr) return;
  std::vector<unsigned char> coreMap(256);
  coreMap.resize(static_cast<size_t>(std::max(0, XGetPointerMapping(grabs_, coreMap.data(), 256))));
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (info[i].use != XISlavePointer || !info[i].enabled || slave(info[i].deviceid).xtest)
      continue;
    // Mice, touch pads and pens: a pen's press is held through its tremor like a mouse's, so
    // a client that reads the pen itself (Qt 6) must not have it either. A touch screen's
    // presses are emulated from touches, which are not held.
    if (slave(info[i].deviceid).directTouch) continue;
    XDevice* device = XOpenDevice(grabs_, static_cast<XID>(info[i].deviceid));
    if (device == nullptr) continue;
    // The slave's own events carry its button after its own map; the master's, after the core
    // map too. The grab is on what the slave calls the buttons that clients see as the primary.
    std::vector<unsigned char> deviceMap(256);
    deviceMap.resize(static_cast<size_t>(
        std::max(0, XGetDeviceButtonMapping(grabs_, device, deviceMap.data(), 256))));
    std::set<unsigned> buttons;
    for (unsigned own : deviceMap) {
      if (own >= 1 && own <= coreMap.size() && coreMap[own - 1] == 1) buttons.insert(own);
    }
    for (unsigned button : buttons) {
      XGrabDeviceButton(grabs_, device, button, AnyModifier, nullptr, root_, False, 0, nullptr,
                        GrabModeAsync, GrabModeAsync);
    }
    slaveGrabs_[info[i].deviceid] = device;
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  XSync(grabs_, False);
}

void X11PressHold::ungrabSlaves() {
  for (auto& [id, opened] : slaveGrabs_) {
    auto* device = static_cast<XDevice*>(opened);
    XUngrabDeviceButton(grabs_, device, AnyButton, AnyModifier, nullptr, root_);
    XUngrabDevice(grabs_, device, CurrentTime);
    XCloseDevice(grabs_, device);
  }
  slaveGrabs_.clear();
  if (grabs_ != nullptr) XSync(grabs_, False);
}

void X11PressHold::freeSlave(int id) {
  auto found = slaveGrabs_.find(id);
  if (found == slaveGrabs_.end()) return;
  XUngrabDevice(grabs_, static_cast<XDevice*>(found->second), CurrentTime);
  XSync(grabs_, False);
}

bool X11PressHold::physicalButtonsHeld() const {
  for (const auto& [id, hand] : hands_) {
    if (!hand.held.empty()) return true;
  }
  return false;
}

bool X11PressHold::grab() {
  // The slaves' button events, always (they come only at presses), with or without the grab:
  // what is held physically decides when mirrored buttons go. Motion only while a button is
  // down, so that moving the pointer wakes nothing otherwise.
  selectMotion(false);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XISetMask(bits, XI_ButtonRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  int failed = XIGrabButton(display_, XIAllMasterDevices, 1, root_, None, XIGrabModeSync,
                            XIGrabModeAsync, False, &mask, 1, &any);
  XSync(display_, False);
  if (failed != 0 || any.status != 0) return false;
  grabbed_ = true;
  grabSlaves();
  return true;
}

void X11PressHold::selectMotion(bool on) {
  motionSelected_ = on;
  unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw, XI_RawButtonPress);
  XISetMask(raw, XI_RawButtonRelease);
  XISetMask(raw, XI_HierarchyChanged);
  if (on) XISetMask(raw, XI_RawMotion);
  XIEventMask rawMask{XIAllDevices, static_cast<int>(sizeof raw), raw};
  XISelectEvents(display_, root_, &rawMask, 1);
}

const X11PressHold::Slave& X11PressHold::slave(int id) {
  auto found = slaves_.find(id);
  if (found != slaves_.end()) return found->second;
  Slave s;
  if (xtestAtom_ != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    s.xtest = XIGetProperty(display_, id, xtestAtom_, 0, 1, False, AnyPropertyType, &type, &format,
                            &items, &after, &value) == Success &&
              type != None && items > 0 && format == 8 && value[0] != 0;
    if (value != nullptr) XFree(value);
  }
  // The server scales an absolute axis's range, one past its maximum, to the whole screen.
  Window root = None;
  int x = 0, y = 0;
  unsigned width = 1, height = 1, border = 0, depth = 0;
  XGetGeometry(display_, root_, &root, &x, &y, &width, &height, &border, &depth);
  const double screen[2] = {static_cast<double>(width), static_cast<double>(height)};
  int count = 0;
  if (XIDeviceInfo* info = XIQueryDevice(display_, id, &count)) {
    for (int c = 0; count > 0 && c < info[0].num_classes; ++c) {
      if (info[0].classes[c]->type == XITouchClass) {
        s.directTouch =
            reinterpret_cast<XITouchClassInfo*>(info[0].classes[c])->mode == XIDirectTouch;
      }
      if (info[0].classes[c]->type != XIValuatorClass) continue;
      auto* valuator = reinterpret_cast<XIValuatorClassInfo*>(info[0].classes[c]);
      if (valuator->number == 0) s.relative = valuator->mode == XIModeRelative;
      if (valuator->number < 2 && valuator->max > valuator->min) {
        s.pixelsPerUnit[valuator->number] =
            screen[valuator->number] / (valuator->max - valuator->min + 1);
      }
    }
    XIFreeDeviceInfo(info);
  }
  return slaves_.emplace(id, s).first->second;
}

void X11PressHold::handleEvent(XEvent& event) {
  if (event.type == MappingNotify && event.xmapping.request == MappingPointer && grabbed_) {
    grabSlaves();
    return;
  }
  XGenericEventCookie& cookie = event.xcookie;
  if (cookie.type != GenericEvent || cookie.extension != xiOpcode_) return;
  if (!XGetEventData(display_, &cookie)) return;
  switch (cookie.evtype) {
    case XI_HierarchyChanged:
      slaves_.clear();
      hands_.clear();
      if (grabbed_) grabSlaves();
      break;
    case XI_ButtonPress: {
      // The grab's press: the master is frozen from here until we allow it on.
      auto* press = static_cast<XIDeviceEvent*>(cookie.data);
      pressUnseen_ = false;
      heldMaster_ = press->deviceid;
      bool otherButtons = false;
      for (int b = 0; b < press->buttons.mask_len * 8; ++b) {
        if (b != 1 && XIMaskIsSet(press->buttons.mask, b)) otherButtons = true;
      }
      // Still held, alone, and not moved since, as far as the slaves' own events tell.
      auto hand = hands_.find(press->sourceid);
      if (hand != hands_.end() && !slave(press->sourceid).relative) {
        absoluteNow(press->sourceid, hand->second);
      }
      bool stillHeld =
          hand != hands_.end() && hand->second.held.size() == 1 && !movedTooFar(hand->second);
      for (const auto& [id, other] : hands_) {
        if (id != press->sourceid && !other.held.empty()) stillHeld = false;
      }
      if (slave(press->sourceid).xtest || otherButtons || holding_ || !stillHeld) {
        XIAllowEvents(display_, heldMaster_, XIReplayDevice, CurrentTime);
        XFlush(display_);
        if (!holding_ || press->sourceid != heldBy_) freeSlave(press->sourceid);
        break;
      }
      heldBy_ = press->sourceid;
      begin();
      break;
    }
    case XI_RawMotion: {
      auto* raw = static_cast<XIRawEvent*>(cookie.data);
      auto hand = hands_.find(raw->sourceid);
      if (hand == hands_.end() || hand->second.held.empty()) break;
      if (slave(raw->sourceid).relative) {
        double dx = 0, dy = 0;
        xyOf(*raw, &dx, &dy);
        hand->second.moved[0] += dx;
        hand->second.moved[1] += dy;
      } else {
        absoluteMotion(raw->sourceid, hand->second, raw);
      }
      if (holding_ && raw->sourceid == heldBy_ && movedTooFar(hand->second)) handOn();
      break;
    }
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
      // The master's copies come late, from its frozen queue; only the slaves' count.
      auto* raw = static_cast<XIRawEvent*>(cookie.data);
      if (raw->deviceid != raw->sourceid || slave(raw->sourceid).xtest) break;
      // A touchscreen's pointer emulation is not a press of ours to hold: the touch is the
      // application's (its grab's press then has no hand, and is handed on at once).
      if ((raw->flags & XIPointerEmulated) != 0) break;
      Hand& hand = hands_[raw->sourceid];
      if (cookie.evtype == XI_RawButtonPress) {
        // A press right after the release that ended a hold was in the frozen queue when we
        // replayed it, and the server may drop it then (see x11-notes.md): the grab never
        // sees it, though no other client's grab took it.
        bool afterReplay = replayedAtRelease_ && raw->time - replayedRelease_ < kReplayWindowMs;
        pressUnseen_ = grabbed_ && !afterReplay;
        replayedAtRelease_ = false;
        hand.held.insert(raw->detail);
        hand.moved[0] = hand.moved[1] = 0;
        hand.movedAbsolute = false;
        hand.hasOrigin = false;
        // A pen's press says where it is; one that does not, its first motion will.
        if (!slave(raw->sourceid).relative) absoluteMotion(raw->sourceid, hand, raw);
      } else {
        hand.held.erase(raw->detail);
        replayedAtRelease_ = holding_;
        replayedRelease_ = raw->time;
      }
      // The press that started a hold came before the grab's copy of it; any later button
      // event of a physical device ends the hold.
      if (holding_) handOn();
      bool anyHeld = false;
      for (const auto& [id, h] : hands_) anyHeld = anyHeld || !h.held.empty();
      if (anyHeld != motionSelected_) selectMotion(anyHeld);
      XFlush(display_);
      break;
    }
    default:
      break;
  }
  XFreeEventData(display_, &cookie);
}

void X11PressHold::absoluteMotion(int slaveId, Hand& hand, const void* rawEvent) {
  const auto& raw = *static_cast<const XIRawEvent*>(rawEvent);
  constexpr double kUnset = -1e300;
  double at[2] = {kUnset, kUnset};
  xyOf(raw, &at[0], &at[1]);
  const Slave& s = slave(slaveId);
  for (int axis = 0; axis < 2; ++axis) {
    if (at[axis] == kUnset) continue;
    if (!hand.hasOrigin) {
      hand.origin[axis] = at[axis];
      continue;
    }
    double pixels = std::fabs(at[axis] - hand.origin[axis]) * s.pixelsPerUnit[axis];
    // The units of a pixel are rarely a whole number: a move of exactly one pixel may come
    // back a hair over it.
    if (pixels > kTremor + 1e-3) hand.movedAbsolute = true;
  }
  if (at[0] != kUnset || at[1] != kUnset) {
    // An axis the first event left out is taken from the next that has it.
    if (!hand.hasOrigin && at[0] != kUnset && at[1] != kUnset) hand.hasOrigin = true;
  }
}

void X11PressHold::absoluteNow(int slaveId, Hand& hand) {
  // Motion is selected only once the raw press has been read, so a pen that moved at once may
  // have done it unseen: where it is now tells.
  if (!hand.hasOrigin) return;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display_, slaveId, &count);
  if (info == nullptr) return;
  const Slave& s = slave(slaveId);
  for (int c = 0; count > 0 && c < info[0].num_classes; ++c) {
    if (info[0].classes[c]->type != XIValuatorClass) continue;
    auto* valuator = reinterpret_cast<XIValuatorClassInfo*>(info[0].classes[c]);
    if (valuator->number > 1) continue;
    double pixels = std::fabs(valuator->value - hand.origin[valuator->number]) *
                    s.pixelsPerUnit[valuator->number];
    if (pixels > kTremor + 1e-3) hand.movedAbsolute = true;
  }
  XIFreeDeviceInfo(info);
}

bool X11PressHold::movedTooFar(const Hand& hand) const {
  return hand.movedAbsolute || std::fabs(hand.moved[0]) > kTremor ||
         std::fabs(hand.moved[1]) > kTremor;
}

void X11PressHold::begin() {
  holding_ = true;
  lastSign_ = Clock::now();
  XFlush(display_);
}

void X11PressHold::end(int mode) {
  holding_ = false;
  // The thaw first: the release and the next press queued behind a held click must be played
  // before the slave can press again, or the master merges the two presses into one.
  XIAllowEvents(display_, heldMaster_, mode, CurrentTime);
  XFlush(display_);
  // Before the posting layer's momentary grab of the slave, which another grab would refuse.
  freeSlave(heldBy_);
  XSync(display_, False);
}

void X11PressHold::handOn() {
  if (holding_) end(XIReplayDevice);
}

bool X11PressHold::letGo() {
  if (!holding_) {
    // A press that the master merged into the one before (made while that one's release was
    // still queued behind the hold) never reached our grab, but its slave's own grab is on; the
    // posting layer's momentary grab needs the slave free to end the press for clients.
    for (const auto& [id, device] : slaveGrabs_) freeSlave(id);
    return false;
  }
  end(XIAsyncDevice);
  return true;
}

void X11PressHold::checkDeadline() {
  if (holding_ && Clock::now() >= deadline()) handOn();
}

}  // namespace pellum::lnx
