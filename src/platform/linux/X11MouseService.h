#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Services.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

class X11ReleaseWatcher;

// The buttons held on the physical pointer devices and the pointer, on X11.
//
// The core pointer's state cannot serve: our own synthetic presses change it, and a release
// from any device clears a button there even while another device still holds it. So the
// state is kept per physical device (every enabled slave pointer attached to a master, except
// the XTEST slaves through which synthetic input arrives), from XInput2 raw button events,
// which come from the slave that made them and reach us even while another client grabs the
// device. Each device's held buttons are read once (XQueryDeviceState) when it appears, at
// start and on every hierarchy change, which is how a device plugged in later is found.
//
// Keeping the state from events rather than asking every device at every poll means an idle
// agent makes no request at all: the tracker's 25 polls a second cost no round trip. And every
// change of the state is known when it arrives, so it is reported (ButtonStateChanged) and a
// poll can rest while no button is held. Only button events are selected, never motion: moving
// the pointer does not wake the process.
//
// With a release watcher, physical primary presses are held in the server until the engine
// decides (X11PressHold): each reading of the buttons tells the watcher that the agent's main
// thread is alive, and handOnPress() passes the refusal on. The raw events that this service
// counts come from the physical slave, which the hold does not freeze, so the state is current
// during a hold; the pointer's position is not (it stays where the press was until the hold
// ends, which any motion beyond a tremor does).
//
// A touchscreen's touches are left to the applications: the raw button events that its pointer
// emulation makes (flagged as emulated) do not count. A touchpad's taps are buttons of its own,
// and count.
class X11MouseService : public MouseService {
 public:
  explicit X11MouseService(X11Session& session);
  ~X11MouseService() override;
  X11MouseService(const X11MouseService&) = delete;
  X11MouseService& operator=(const X11MouseService&) = delete;

  uint32_t currentButtonState() override;
  bool reportsButtonChanges() const override { return true; }
  // Each event that clears a bit of the state counts once: a release that another device's
  // hold of the same button hides, or a wheel turn, does not count.
  uint64_t buttonReleaseCount() override;
  void handOnPress() override;
  // The buttons held now went to another client's grab of the pointer: they count as up until
  // they are released, so that the press under way is not the agent's.
  void forgetHeldButtons();
  void setReleaseWatcher(X11ReleaseWatcher* watcher) { watcher_ = watcher; }
  // XQueryPointer on the default screen's root window. Root coordinates are global space when
  // the main display sits at the root's origin, as it does unless the user moved it.
  Point globalMouse() override;

  // The XInput ids of the devices whose buttons count, ascending.
  std::vector<int> deviceIds() const;
  // Forgets every device and reads the list and their held buttons again.
  void enumerateDevices();

 private:
  struct Device {
    void* handle = nullptr;   // the XDevice opened for its state and map
    std::map<int, int> held;  // physical button -> the button clients see, fixed at the press
  };
  void handleEvent(XEvent& event);
  void forgetDevices();
  uint32_t heldState() const;
  int mappedButtonNow(Device& device, int physical);

  X11Session& session_;
  X11ReleaseWatcher* watcher_ = nullptr;
  int handler_ = 0;
  unsigned long xtestDeviceAtom_ = 0;
  std::map<int, Device> devices_;
  uint64_t releases_ = 0;
  Point lastPointer_{};
};

// Applies a device's own button map and then its master's core map to a physical button:
// a button past the end of a map keeps its number, and 0 means the user disabled it.
int mappedButton(const std::vector<uint8_t>& deviceMap, const std::vector<uint8_t>& coreMap,
                 int physical);
// The state bit of a button as clients see it: 1 (left) is bit 0, 3 (right) bit 1, 2 (middle)
// bit 2, 8 and up bits 3 and up; the wheel (4 to 7), 0 and buttons past bit 31 give -1.
int buttonStateBit(int xButton);

}  // namespace pellum::lnx
