#pragma once

// A finger, a pen or a mouse for desktop tests on an XorgDummyServer: one device of X.Org's
// inputtest input driver, driven through its socket. Unlike the test hand (XTest on a slave),
// these are the server's own events of a real device of that kind: a touchscreen's touch
// sequences (with the server's own pointer emulation), an absolute pointer's positions in
// device units, a relative pointer's motion with fractions of a pixel.
//
// Positions are given in screen pixels and turned into the device's units the way the server
// turns them back (its axes run 0..65535 over the whole screen), so a fraction of a pixel
// stays a fraction. Every call waits until the server has processed what was sent (the
// driver's own synchronisation request). The device lets go of whatever it still holds (its
// touches and buttons) when the object goes.

#include <set>
#include <string>

namespace pellum::test {

class InputTestDevice {
 public:
  // Connects to the driver's socket; throws std::runtime_error when it cannot within 5 s.
  // screenWidth and screenHeight are the server's screen, which the absolute axes span.
  InputTestDevice(const std::string& socketPath, int screenWidth, int screenHeight);
  ~InputTestDevice();
  InputTestDevice(const InputTestDevice&) = delete;
  InputTestDevice& operator=(const InputTestDevice&) = delete;

  // The screen's size changed (xrandr): the axes span the new one.
  void setScreen(int width, int height) {
    width_ = width;
    height_ = height;
  }
  // A touch device: one touch sequence per id.
  void touchBegin(int id, double x, double y);
  void touchUpdate(int id, double x, double y);
  void touchEnd(int id);
  // An absolute pointer (a pen): goes to a position, presses or releases there.
  void moveTo(double x, double y);
  void press(int button, double x, double y);
  void release(int button, double x, double y);
  // A relative pointer: moves by a distance in pixels; presses and releases where it is.
  void moveBy(double dx, double dy);
  void press(int button);
  void release(int button);
  // Turns the wheel (a scroll valuator) of a pointer: +1 is one notch down.
  void scroll(double notches);

 private:
  void send(const void* event, unsigned length);
  void sync();
  double unitsX(double x) const;
  double unitsY(double y) const;

  int fd_ = -1;
  int width_, height_;
  std::set<int> touches_;
  std::set<int> buttons_;
  double lastX_ = 0, lastY_ = 0;
  bool absolute_ = false;
};

}  // namespace pellum::test
