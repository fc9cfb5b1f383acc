// The X11 mouse backend against a real Xvfb, with the test hand as the user's mouse.

#include "platform/linux/X11MouseService.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "desktop/XvfbFixture.h"
#include "framework/Events.h"
#include "framework/NSTimer.h"
#include "support/TestHand.h"

// Xlib last: its macros clash with the platform's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

namespace pellum::test {
namespace {

using lnx::X11MouseService;

// What `xmodmap -e "pointer = ..."` does: the core map, the rest of its buttons unchanged.
void setCoreMap(Display* display, std::vector<unsigned char> map) {
  unsigned char current[256];
  int count = XGetPointerMapping(display, current, 256);
  // The server accepts only a map of exactly `count` entries, so a shorter one is filled up from
  // the current map: {3, 2, 1} on a ten-button pointer takes entries 4 to 10 as they were.
  for (int i = static_cast<int>(map.size()); i < count; ++i) map.push_back(current[i]);
  // Cuts a map longer than the pointer's, such as the 255 entries from `resetCoreMap`; after the
  // loop above it can no longer be too short.
  map.resize(count);
  ASSERT_EQ(XSetPointerMapping(display, map.data(), count), MappingSuccess);
}

void resetCoreMap(Display* display) {
  std::vector<unsigned char> identity;
  // Stops at 255, the highest button number an unsigned char holds; `setCoreMap` trims the list to
  // the pointer's real length.
  for (int i = 1; i <= 255; ++i) identity.push_back(static_cast<unsigned char>(i));
  setCoreMap(display, identity);
}

// What `xinput set-button-map` does: the device's own map.
void setDeviceMap(Display* display, int deviceId, std::vector<unsigned char> map) {
  XDevice* device = XOpenDevice(display, deviceId);
  // A failed ASSERT returns from this helper only, and the calling test runs on with the old map.
  ASSERT_NE(device, nullptr);
  unsigned char current[256];
  int count = XGetDeviceButtonMapping(display, device, current, 256);
  for (int i = static_cast<int>(map.size()); i < count; ++i) map.push_back(current[i]);
  map.resize(count);
  EXPECT_EQ(XSetDeviceButtonMapping(display, device, map.data(), count), MappingSuccess);
  XCloseDevice(display, device);
}

void setEnabled(Display* display, int deviceId, bool enabled) {
  Atom property = XInternAtom(display, "Device Enabled", False);
  unsigned char value = enabled ? 1 : 0;
  XIChangeProperty(display, deviceId, property, XA_INTEGER, 8, PropModeReplace, &value, 1);
  // Waits until the server has handled the change, so that a later sync on the session's own
  // connection finds it already made.
  XSync(display, False);
}

class X11MouseServiceTest : public XvfbTest {
 protected:
  // What the backend answers once the server has delivered everything sent so far.
  uint32_t state(X11MouseService& mouse) {
    // The hand and the service use different connections. Without this sync the read could come
    // before the server's events for the hand's last action have arrived.
    session->sync();
    return mouse.currentButtonState();
  }

  TestHand hand{server.display()};
};

// The expected value has bit 0 for button 1, bit 1 for button 3, bit 2 for button 2 and bit 3 for
// button 8, counted after both maps have been applied.
struct MappingCase {
  const char* name;
  std::vector<unsigned char> coreMap;    // empty: the identity
  std::vector<unsigned char> deviceMap;  // of "Xvfb mouse", which has three buttons
  std::vector<int> pressed;              // physical buttons the hand holds
  uint32_t expected;
};

// Follows physical buttons through the device's map and then the core map. In "device map, then
// core map", finger 3 becomes 1 by {3, 2, 1}, then 2 by {2, 1, 3}, which is the middle button,
// 0b100. The opposite order would give 0b001.
TEST_F(X11MouseServiceTest, SeesTheHandsButtonsThroughTheUsersMaps) {
  const std::vector<MappingCase> cases = {
      {"left", {}, {}, {1}, 0b001},
      {"right", {}, {}, {3}, 0b010},
      {"middle", {}, {}, {2}, 0b100},
      {"left and right", {}, {}, {1, 3}, 0b011},
      {"left-handed xmodmap, right finger", {3, 2, 1}, {}, {3}, 0b001},
      {"left-handed xmodmap, left finger", {3, 2, 1}, {}, {1}, 0b010},
      {"left-handed xmodmap, middle", {3, 2, 1}, {}, {2}, 0b100},
      {"left-handed device map", {}, {3, 2, 1}, {3}, 0b001},
      {"device map, then core map", {2, 1, 3}, {3, 2, 1}, {3}, 0b100},
      {"both maps left-handed cancel out", {3, 2, 1}, {3, 2, 1}, {1}, 0b001},
      {"button 8 through the device map", {}, {1, 8, 3}, {2}, 1u << 3},
      {"button 8 through the core map", {1, 8, 3, 4, 5, 6, 7, 2}, {}, {2}, 1u << 3},
      {"button 8 with left", {}, {1, 8, 3}, {1, 2}, (1u << 3) | 1},
      {"the wheel never counts", {}, {4, 5, 6}, {1, 2, 3}, 0},
      {"wheel 7 beside left", {}, {1, 7, 3}, {1, 2}, 0b001},
      {"a disabled button", {}, {0, 2, 3}, {1}, 0},
  };
  // One service lives through all the cases, so it also has to notice maps that change after it
  // was built.
  X11MouseService mouse(*session);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Maps stay on the server from case to case, so both are set afresh each time, and before any
    // press: the server refuses a core map that alters a button being held.
    resetCoreMap(hand.display());
    if (!c.coreMap.empty()) setCoreMap(hand.display(), c.coreMap);
    setDeviceMap(hand.display(), hand.mouseDeviceId(),
                 c.deviceMap.empty() ? std::vector<unsigned char>{1, 2, 3} : c.deviceMap);
    for (int button : c.pressed) hand.press(button);
    EXPECT_EQ(state(mouse), c.expected);
    // Letting go here also leaves the next case free to change the maps.
    hand.releaseAll();
    EXPECT_EQ(state(mouse), 0u);
  }
}

TEST_F(X11MouseServiceTest, IgnoresAnotherClientsSyntheticPresses) {
  X11MouseService mouse(*session);
  XTestPresser other(server.display());
  for (int button : {1, 2, 3, 4, 8}) {
    other.press(button);
    EXPECT_EQ(state(mouse), 0u) << "plain XTest button " << button;
    other.release(button);
  }
  // The core pointer forgets the hand's button when the other client releases it; we do not.
  hand.press(1);
  other.press(1);
  other.release(1);
  EXPECT_EQ(state(mouse), 1u);
  hand.release(1);
  EXPECT_EQ(state(mouse), 0u);
}

TEST_F(X11MouseServiceTest, SeesPressesWhileAnotherClientGrabsTheDevice) {
  // The agent itself grabs the physical slave around its own click.
  X11MouseService mouse(*session);
  Display* other = XOpenDisplay(server.display().c_str());
  int major = 2, minor = 2;
  // XInput 2 expects each client to announce its version before its other requests, and this
  // connection is new.
  XIQueryVersion(other, &major, &minor);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XIEventMask mask{hand.mouseDeviceId(), static_cast<int>(sizeof bits), bits};
  // The grab is asynchronous, so the device's events go on flowing, but they are directed to the
  // grabbing client.
  ASSERT_EQ(XIGrabDevice(other, hand.mouseDeviceId(), DefaultRootWindow(other), CurrentTime, None,
                         XIGrabModeAsync, XIGrabModeAsync, False, &mask),
            GrabSuccess);
  XSync(other, False);
  hand.press(3);
  EXPECT_EQ(state(mouse), 0b010u);
  XIUngrabDevice(other, hand.mouseDeviceId(), CurrentTime);
  XCloseDisplay(other);
  hand.release(3);
  EXPECT_EQ(state(mouse), 0u);
}

// Map and press both come before the service exists, so it sees no press event and has to read the
// held button itself. Physical 3 goes through {3, 2, 1} to button 1, hence bit 0.
TEST_F(X11MouseServiceTest, ReadsButtonsAlreadyHeldWhenItStarts) {
  setCoreMap(hand.display(), {3, 2, 1});
  hand.press(3);
  X11MouseService mouse(*session);
  EXPECT_EQ(state(mouse), 0b001u);
  hand.release(3);
  EXPECT_EQ(state(mouse), 0u);
}

TEST_F(X11MouseServiceTest, FindsADeviceThatAppearsLater) {
  // Xvfb cannot plug in a new physical device; enabling one that was off is, to a client, the
  // same hierarchy change as a device added.
  setEnabled(hand.display(), hand.mouseDeviceId(), false);
  X11MouseService mouse(*session);
  session->sync();
  EXPECT_TRUE(mouse.deviceIds().empty());

  setEnabled(hand.display(), hand.mouseDeviceId(), true);
  session->sync();
  EXPECT_EQ(mouse.deviceIds(), std::vector<int>{hand.mouseDeviceId()});
  hand.press(1);
  EXPECT_EQ(state(mouse), 1u);

  // A device that goes while a button is held takes the button with it.
  setEnabled(hand.display(), hand.mouseDeviceId(), false);
  EXPECT_EQ(state(mouse), 0u);
  setEnabled(hand.display(), hand.mouseDeviceId(), true);
  // Button 1 is still down from before the device went. It is let go only once the device is back
  // on, and the state must then read empty.
  hand.releaseAll();
  EXPECT_EQ(state(mouse), 0u);
}

TEST_F(X11MouseServiceTest, CountsDevicesOfEveryMasterButNoXTestSlave) {
  X11MouseService mouse(*session);
  XIAddMasterInfo add{XIAddMaster, const_cast<char*>("Second"), True, True};
  XIChangeHierarchy(hand.display(), reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  XSync(hand.display(), False);
  int count = 0, secondMaster = 0;
  XIDeviceInfo* info = XIQueryDevice(hand.display(), XIAllMasterDevices, &count);
  for (int i = 0; i < count; ++i) {
    // The request returns no id. The server makes a pointer and a keyboard from the name given,
    // adding a suffix to each, so the pointer is looked up by its full name.
    if (std::string(info[i].name) == "Second pointer") secondMaster = info[i].deviceid;
  }
  XIFreeDeviceInfo(info);
  ASSERT_NE(secondMaster, 0);
  // The new master's own XTEST slave is not a physical device.
  EXPECT_EQ(state(mouse), 0u);
  EXPECT_EQ(mouse.deviceIds(), std::vector<int>{hand.mouseDeviceId()});

  // Moves the physical mouse away from the core pointer to the new master; its presses must count
  // there just the same.
  XIAttachSlaveInfo attach{XIAttachSlave, hand.mouseDeviceId(), secondMaster};
  XIChangeHierarchy(hand.display(), reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
  XSync(hand.display(), False);
  hand.press(1);
  EXPECT_EQ(state(mouse), 1u);
  hand.release(1);
  EXPECT_EQ(state(mouse), 0u);
}

TEST_F(X11MouseServiceTest, ReportsEveryChangeOfTheButtonsAndCountsTheReleases) {
  X11MouseProcess reporting(*session, "reports");
  X11MouseService& mouse = reporting.mouse;
  // Sixty seconds is far longer than the steps take, so the timer's own schedule should not end
  // its rest.
  auto timer = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      60.0, nullptr, [](NSTimer&) {}, nullptr, true);

  setDeviceMap(hand.display(), hand.mouseDeviceId(), {1, 4, 3});  // its middle is the wheel
  XTestPresser other(server.display());
  struct Case {
    const char* name;
    std::function<void()> act;
    bool reported;
    uint64_t releases = 0;  // how many the count grows by
  };
  // The steps build on each other and must keep their order. Button 1 stays down from the first
  // step to "the last release", and the press after that is still held when the device goes, which
  // is why its going counts as one release.
  const Case cases[] = {
      {"a press", [&] { hand.press(1); }, true},
      {"another button beside it", [&] { hand.press(3); }, true},
      {"a release of one of them", [&] { hand.release(3); }, true, 1},
      {"the wheel",
       [&] {
         hand.press(2);
         hand.release(2);
       },
       false},
      {"motion",
       [&] {
         hand.moveTo(100, 200);
         hand.moveTo(300, 40);
       },
       false},
      {"another client's synthetic press",
       [&] {
         other.press(3);
         other.release(3);
       },
       false},
      {"the last release", [&] { hand.release(1); }, true, 1},
      {"a press again", [&] { hand.press(1); }, true},
      // The state reads as before, and only the count tells the press ended.
      {"let go and pressed again at once",
       [&] {
         hand.release(1);
         hand.press(1);
       },
       true, 1},
      {"its device goes", [&] { setEnabled(hand.display(), hand.mouseDeviceId(), false); }, true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each step starts from a resting timer and the state as it is now, so only what `act` does
    // can be reported.
    RestTimerUntilButtonsChange(*timer, state(mouse));
    ASSERT_TRUE(timer->isResting());
    uint64_t before = mouse.buttonReleaseCount();
    c.act();
    session->sync();
    EXPECT_EQ(!timer->isResting(), c.reported);
    EXPECT_EQ(mouse.buttonReleaseCount() - before, c.releases);
  }
  // The device is turned on again before the hand lets go, since the last step left it off with
  // button 1 pressed.
  setEnabled(hand.display(), hand.mouseDeviceId(), true);
  hand.releaseAll();
  timer->invalidate();
  reporting.process.tearDown();
}

TEST_F(X11MouseServiceTest, ReadsThePointerInRootCoordinates) {
  X11MouseService mouse(*session);
  hand.moveTo(321, 123);
  Point p = mouse.globalMouse();
  EXPECT_EQ(p.h, 321);
  EXPECT_EQ(p.v, 123);
  // The bottom row of the 1024-row screen: v grows downwards from the top, with no flip into
  // screen space.
  hand.moveTo(0, 1023);
  p = mouse.globalMouse();
  EXPECT_EQ(p.h, 0);
  EXPECT_EQ(p.v, 1023);
}

// The arithmetic, past what Xvfb's three-button mouse can press.
TEST(X11ButtonArithmetic, FoldsButtonsIntoStateBits) {
  // Buttons 2 and 3 swap places, since the state puts the right button before the middle one. The
  // wheel's 4 to 7 have no bit, so from 8 on the bit is the button less 5: 8 gives 3, and 36 gives
  // 31, the last of 32 bits.
  const std::vector<std::pair<int, int>> cases = {{0, -1},  {1, 0},   {2, 2},   {3, 1}, {4, -1},
                                                  {5, -1},  {6, -1},  {7, -1},  {8, 3}, {9, 4},
                                                  {36, 31}, {37, -1}, {255, -1}};
  for (auto [button, bit] : cases) EXPECT_EQ(lnx::buttonStateBit(button), bit) << button;
}

TEST(X11ButtonArithmetic, AppliesTheDeviceMapThenTheCoreMap) {
  using Map = std::vector<uint8_t>;
  // With no maps at all, a button keeps its number.
  EXPECT_EQ(lnx::mappedButton({}, {}, 9), 9);
  EXPECT_EQ(lnx::mappedButton(Map{3, 2, 1}, Map{2, 1, 3}, 1), 3);
  EXPECT_EQ(lnx::mappedButton(Map{3, 2, 1}, Map{1, 2}, 1), 3);  // past the core map's end
  // Button 9 lies past the end of both maps and passes through each unchanged.
  EXPECT_EQ(lnx::mappedButton(Map{1, 2, 3}, Map{3, 2, 1}, 9), 9);
  EXPECT_EQ(lnx::mappedButton(Map{0, 2, 3}, Map{3, 2, 1}, 1), 0);  // disabled stays disabled
}

}  // namespace
}  // namespace pellum::test
