// The X11 keyboard backend against a real Xvfb and its US keymap.

#include "platform/linux/X11KeyboardService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/XvfbFixture.h"
#include "support/TestHand.h"

// Xlib last: its macros clash with the platform's headers.
#include <X11/Xlib.h>

namespace pellum::test {
namespace {

std::vector<int> codesHeld(const KeyMap& keys) {
  std::vector<int> codes;
  for (int k = 0; k < 128; ++k) {
    if (keys[k / 8] & (1 << (k % 8))) codes.push_back(k);
  }
  return codes;
}

int codeOfKeysym(Display* display, const char* name) {
  KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(name));
  return keycode != 0 ? lnx::keyCodeForXKeycode(keycode) : -2;
}

using X11KeyboardServiceTest = XvfbTest;

TEST_F(X11KeyboardServiceTest, ReadsTheKeysTheHandHolds) {
  struct Case {
    std::vector<std::string> held;
    std::vector<int> codes;
  };
  const std::vector<Case> cases = {
      {{"a"}, {0}},
      {{"s"}, {1}},
      {{"Shift_L"}, {56}},
      {{"Shift_R"}, {56}},
      {{"Control_L"}, {59}},
      {{"Control_R"}, {59}},
      {{"Super_L"}, {55}},
      {{"Alt_L"}, {58}},
      {{"Caps_Lock"}, {57}},
      {{"F1"}, {122}},
      {{"Super_L", "Shift_R"}, {55, 56}},
      {{"Control_L", "Shift_L", "a", "s"}, {0, 1, 56, 59}},
      {{"XF86WakeUp", "Shift_L"}, {56, 63}},
      {{"XF86AudioPlay", "a"}, {0}},  // a key the system's keyboards lack reads as nothing
  };
  lnx::X11KeyboardService keyboard(*session);
  TestHand hand(server.display());
  EXPECT_TRUE(codesHeld(keyboard.keys()).empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.front());
    for (const auto& key : c.held) hand.keyDown(key);
    EXPECT_EQ(codesHeld(keyboard.keys()), c.codes);
    hand.releaseAll();
    EXPECT_TRUE(codesHeld(keyboard.keys()).empty());
  }
}

TEST_F(X11KeyboardServiceTest, PutsTheUSLayoutAtItsKeyCodes) {
  // Each character's key on the server's US keymap, against the key code that the system's
  // character table gives it.
  // clang-format off
  const char* byCode[] = {
      "a", "s", "d", "f", "h", "g", "z", "x",
      "c", "v", nullptr, "b", "q", "w", "e", "r",
      "y", "t", "1", "2", "3", "4", "6", "5",
      "equal", "9", "7", "minus", "8", "0", "bracketright", "o",
      "u", "bracketleft", "i", "p", nullptr, "l", "j", "apostrophe",
      "k", "semicolon", "backslash", "comma", "slash", "n", "m", "period",
      nullptr, nullptr, "grave"};
  // clang-format on
  Display* display = session->display();
  for (int code = 0; code < static_cast<int>(std::size(byCode)); ++code) {
    if (byCode[code] == nullptr) continue;
    EXPECT_EQ(codeOfKeysym(display, byCode[code]), code) << byCode[code];
  }
  const std::vector<std::pair<const char*, int>> functionKeys = {
      {"F1", 122}, {"F3", 99}, {"F4", 118}, {"F5", 96},
      {"F6", 97},  {"F7", 98}, {"F8", 100}, {"F12", 111}};
  for (auto [name, code] : functionKeys) EXPECT_EQ(codeOfKeysym(display, name), code) << name;
  // The modifiers' codes are the system's; their right-hand keys share them.
  const std::vector<std::pair<const char*, int>> modifiers = {
      {"Super_L", 55}, {"Super_R", 55}, {"Shift_L", 56},   {"Shift_R", 56},  {"Caps_Lock", 57},
      {"Alt_L", 58},   {"Alt_R", 58},   {"Control_L", 59}, {"Control_R", 59}};
  for (auto [name, code] : modifiers) EXPECT_EQ(codeOfKeysym(display, name), code) << name;
}

}  // namespace
}  // namespace pellum::test
