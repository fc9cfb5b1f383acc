/*
 * Posts button, motion and key events to an X server through XTEST. InputSource keeps the
 * connection and the sets of what is held, while its subclasses supply the send functions:
 * TestHand aims at two named slave devices, XTestPresser uses the plain XTEST calls. A press is
 * sent, recorded and then synced, so the server has handled it when the call returns. releaseAll
 * works from those sets, and each subclass has to call it in its own destructor.
 */
#include "support/TestHand.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <stdexcept>

namespace pellum::test {

InputSource::InputSource(const std::string& displayName) {
  display_ = XOpenDisplay(displayName.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open the display " + displayName);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    // A constructor that throws gets no destructor call, so the connection is closed here.
    XCloseDisplay(display_);
    throw std::runtime_error(displayName + " has no XTEST extension");
  }
}

InputSource::~InputSource() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

void InputSource::press(int button) {
  sendButton(button, true);
  buttons_.insert(button);
  XSync(display_, False);
}

void InputSource::release(int button) {
  sendButton(button, false);
  buttons_.erase(button);
  XSync(display_, False);
}

void InputSource::moveTo(int x, int y) {
  sendMotion(x, y);
  XSync(display_, False);
}

int InputSource::keycodeOf(const std::string& keysym) const {
  KeySym sym = XStringToKeysym(keysym.c_str());
  // 0 is never a real keycode, so it covers both an unknown name and a keysym on no key. Where "a"
  // and "A" share a key, both give the same code and no Shift is added.
  KeyCode code = sym != NoSymbol ? XKeysymToKeycode(display_, sym) : 0;
  if (code == 0) throw std::runtime_error("no key gives the keysym " + keysym);
  return code;
}

void InputSource::keyDown(const std::string& keysym) {
  int code = keycodeOf(keysym);
  sendKey(code, true);
  keys_.insert(code);
  XSync(display_, False);
}

void InputSource::keyUp(const std::string& keysym) {
  int code = keycodeOf(keysym);
  sendKey(code, false);
  keys_.erase(code);
  XSync(display_, False);
}

void InputSource::releaseAll() {
  // Sent directly rather than through release(), which would erase from the set being walked and
  // sync once per button.
  for (int button : buttons_) sendButton(button, false);
  for (int key : keys_) sendKey(key, false);
  buttons_.clear();
  keys_.clear();
  XSync(display_, False);
}

namespace {

XDevice* openNamedDevice(Display* display, const char* name, int use, int& id) {
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  // A device has to match in use as well as in name, and the search ends at the first hit. id has
  // to come in as 0, or no entry is looked at.
  for (int i = 0; i < count && id == 0; ++i) {
    if (info[i].use == use && std::strcmp(info[i].name, name) == 0) id = info[i].deviceid;
  }
  XIFreeDeviceInfo(info);
  if (id == 0) return nullptr;
  return XOpenDevice(display, id);
}

}  // namespace

TestHand::TestHand(const std::string& displayName)
    : TestHand(displayName, "Xvfb mouse", "Xvfb keyboard") {}

TestHand::TestHand(const std::string& displayName, const std::string& mouseName,
                   const std::string& keyboardName)
    : InputSource(displayName) {
  int major = 2, minor = 2;
  XIQueryVersion(display_, &major, &minor);
  mouse_ = openNamedDevice(display_, mouseName.c_str(), XISlavePointer, mouseId_);
  keyboard_ = openNamedDevice(display_, keyboardName.c_str(), XISlaveKeyboard, keyboardId_);
  if (mouse_ == nullptr || keyboard_ == nullptr) {
    throw std::runtime_error(displayName + " has no \"" + mouseName + "\" and \"" + keyboardName +
                             "\"");
  }
}

TestHand::~TestHand() {
  // Done here because the overriding send functions are gone by the time ~InputSource runs, and
  // before the devices they go through are closed.
  releaseAll();
  XCloseDevice(display_, static_cast<XDevice*>(mouse_));
  XCloseDevice(display_, static_cast<XDevice*>(keyboard_));
}

void TestHand::sendButton(int button, bool down) {
  XTestFakeDeviceButtonEvent(display_, static_cast<XDevice*>(mouse_), static_cast<unsigned>(button),
                             down, nullptr, 0, CurrentTime);
}

void TestHand::sendMotion(int x, int y) {
  int axes[2] = {x, y};
  // False makes the axes absolute positions; the two values start at axis 0, so they are x and y.
  XTestFakeDeviceMotionEvent(display_, static_cast<XDevice*>(mouse_), False, 0, axes, 2,
                             CurrentTime);
}

void TestHand::sendKey(int keycode, bool down) {
  XTestFakeDeviceKeyEvent(display_, static_cast<XDevice*>(keyboard_),
                          static_cast<unsigned>(keycode), down, nullptr, 0, CurrentTime);
}

XTestPresser::XTestPresser(const std::string& displayName) : InputSource(displayName) {}

XTestPresser::~XTestPresser() {
  releaseAll();
}

void XTestPresser::sendButton(int button, bool down) {
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down, CurrentTime);
}

void XTestPresser::sendMotion(int x, int y) {
  // Screen -1 means the one the pointer is on now.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
}

void XTestPresser::sendKey(int keycode, bool down) {
  XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), down, CurrentTime);
}

unsigned InputSource::corePointerMask() const {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  // Shift and button 1 held together give ShiftMask | Button1Mask, 1 + 256 = 257.
  return mask;
}

}  // namespace pellum::test
