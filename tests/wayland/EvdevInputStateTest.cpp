// The buttons and keys of the devices' own state, as the system numbers them.

#include "platform/wayland/EvdevInputState.h"

#include <gtest/gtest.h>
#include <linux/input.h>

namespace pellum::wl {
namespace {

TEST(EvdevInputStateTest, ButtonsAreNumberedAsTheSystemNumbersThem) {
  EXPECT_EQ(buttonStateFromEvdevKeys({}), 0u);
  EXPECT_EQ(buttonStateFromEvdevKeys({BTN_LEFT}), 1u);
  EXPECT_EQ(buttonStateFromEvdevKeys({BTN_RIGHT, BTN_MIDDLE}), 6u);
  EXPECT_EQ(buttonStateFromEvdevKeys({BTN_SIDE, BTN_EXTRA}), 0x18u);
  // Keys and a joystick's trigger are no mouse buttons.
  EXPECT_EQ(buttonStateFromEvdevKeys({KEY_A, BTN_TRIGGER}), 0u);
}

TEST(EvdevInputStateTest, KeysAreKnownByTheirPositionAsOnX11) {
  auto has = [](const KeyMap& keys, int code) { return (keys[code / 8] >> (code % 8)) & 1; };
  // Control 59, Shift 56, Command (Super) 55, the key left of S 0, S 1.
  KeyMap keys = keyMapFromEvdevKeys({KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTMETA, KEY_A, KEY_S});
  for (int code : {59, 56, 55, 0, 1}) EXPECT_TRUE(has(keys, code)) << code;
  int count = 0;
  for (uint8_t byte : keys) count += __builtin_popcount(byte);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(keyMapFromEvdevKeys({}), KeyMap{});
}

}  // namespace
}  // namespace pellum::wl
