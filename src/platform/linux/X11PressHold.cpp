#include "platform/linux/X11PressHold.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cmath>
#include <cstring>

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
  handOn();
  if (grabbed_) {
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    XIUngrabButton(display_, XIAllMasterDevices, 1, root_, 1, &any);
    XSync(display_, False);
  }
}

bool X11PressHold::grab() {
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

  // Button events of every slave, always (they come only at presses); motion only during a
  // hold, so that moving the pointer wakes nothing otherwise.
  unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw, XI_RawButtonPress);
  XISetMask(raw, XI_RawButtonRelease);
  XISetMask(raw, XI_HierarchyChanged);
  XIEventMask rawMask{XIAllDevices, static_cast<int>(sizeof raw), raw};
  XISelectEvents(display_, root_, &rawMask, 1);
  XSync(display_, False);
  return true;
}

void X11PressHold::selectMotion(bool on) {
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
  int count = 0;
  if (XIDeviceInfo* info = XIQueryDevice(display_, id, &count)) {
    for (int c = 0; count > 0 && c < info[0].num_classes; ++c) {
      if (info[0].classes[c]->type != XIValuatorClass) continue;
      auto* valuator = reinterpret_cast<XIValuatorClassInfo*>(info[0].classes[c]);
      if (valuator->number == 0) s.relative = valuator->mode == XIModeRelative;
    }
    XIFreeDeviceInfo(info);
  }
  return slaves_.emplace(id, s).first->second;
}

void X11PressHold::handleEvent(XEvent& event) {
  XGenericEventCookie& cookie = event.xcookie;
  if (cookie.type != GenericEvent || cookie.extension != xiOpcode_) return;
  if (!XGetEventData(display_, &cookie)) return;
  switch (cookie.evtype) {
    case XI_HierarchyChanged:
      slaves_.clear();
      break;
    case XI_ButtonPress: {
      // The grab's press: the master is frozen from here until we allow it on.
      auto* press = static_cast<XIDeviceEvent*>(cookie.data);
      heldMaster_ = press->deviceid;
      bool otherButtons = false;
      for (int b = 0; b < press->buttons.mask_len * 8; ++b) {
        if (b != 1 && XIMaskIsSet(press->buttons.mask, b)) otherButtons = true;
      }
      if (slave(press->sourceid).xtest || otherButtons || holding_) {
        XIAllowEvents(display_, heldMaster_, XIReplayDevice, CurrentTime);
        XFlush(display_);
        break;
      }
      heldBy_ = press->sourceid;
      begin();
      break;
    }
    case XI_RawMotion: {
      auto* raw = static_cast<XIRawEvent*>(cookie.data);
      if (!holding_ || raw->sourceid != heldBy_) break;
      if (!slave(raw->sourceid).relative) {
        handOn();
        break;
      }
      double dx = 0, dy = 0;
      xyOf(*raw, &dx, &dy);
      moved_[0] += dx;
      moved_[1] += dy;
      if (std::fabs(moved_[0]) > kTremor || std::fabs(moved_[1]) > kTremor) handOn();
      break;
    }
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
      // The press itself comes as a raw event too, before the grab's copy; any later button
      // event of a physical device ends the hold. The master's copies are frozen.
      auto* raw = static_cast<XIRawEvent*>(cookie.data);
      if (!holding_ || raw->deviceid != raw->sourceid || slave(raw->sourceid).xtest) break;
      handOn();
      break;
    }
    default:
      break;
  }
  XFreeEventData(display_, &cookie);
}

void X11PressHold::begin() {
  holding_ = true;
  moved_[0] = moved_[1] = 0;
  lastSign_ = Clock::now();
  selectMotion(true);
  XFlush(display_);
}

void X11PressHold::end(int mode) {
  holding_ = false;
  XIAllowEvents(display_, heldMaster_, mode, CurrentTime);
  selectMotion(false);
  XSync(display_, False);
}

void X11PressHold::handOn() {
  if (holding_) end(XIReplayDevice);
}

bool X11PressHold::letGo() {
  if (!holding_) return false;
  end(XIAsyncDevice);
  return true;
}

void X11PressHold::checkDeadline() {
  if (holding_ && Clock::now() >= deadline()) handOn();
}

}  // namespace pellum::lnx
