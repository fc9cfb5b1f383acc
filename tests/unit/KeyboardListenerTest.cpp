/*
 * Tests how the held keys are read from a key map of one bit per key code, and turned into lists
 * of codes, answers about modifiers, and characters. Most tests replace the whole map through hold
 * and then ask the static queries, so no key carries over from one case to the next. The first
 * test writes the bytes itself, which fixes the bit layout without relying on that helper.
 */
#include "agent/inspection/KeyboardListener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SimFixture.h"

namespace pellum {
namespace {

using Codes = std::vector<int>;
using K = KeyboardListener;

class KeyboardListenerTest : public test::SimTest {
 protected:
  void hold(const Codes& codes) {
    KeyMap keys{};
    // Eight codes share a byte, lowest bit first: code 59 is bit 3 of byte 7, since 59 / 8 is 7
    // and 59 % 8 is 3.
    for (int code : codes) keys[code / 8] |= static_cast<uint8_t>(1u << (code % 8));
    desktop.setKeys(keys);
  }
  static std::string trace(const Codes& codes) {
    std::string s;
    for (int c : codes) s += std::to_string(c) + " ";
    return s;
  }
};

TEST_F(KeyboardListenerTest, ReadsTheKeyMapInMemoryOrder) {
  KeyMap keys{};
  keys[0] = 0x01;   // code 0
  keys[1] = 0x82;   // codes 9 and 15
  keys[15] = 0x80;  // code 127
  desktop.setKeys(keys);
  EXPECT_EQ(K::keysDown(), (Codes{0, 9, 15, 127}));
  EXPECT_EQ(K::keyDownCount(), 4u);

  hold({});
  EXPECT_EQ(K::keysDown(), Codes{});
  EXPECT_EQ(K::typingKeysDown(), Codes{});
  EXPECT_EQ(K::currentKeyDownCharacters(), "");
  EXPECT_EQ(K::keyDownCount(), 0u);
}

TEST_F(KeyboardListenerTest, ModifierTests) {
  struct Case {
    Codes held;
    // The last two hold only when the pair is down and nothing else is: {56, 59} gives
    // controlShift, and adding 57 takes it away, while shift and control stay true.
    bool command, shift, capsLock, option, control, fn, controlShift, commandShift;
  };
  const Case cases[] = {
      {{55, 56}, true, true, false, false, false, false, false, true},
      {{56, 59}, false, true, false, false, true, false, true, false},
      {{0, 55, 56}, true, true, false, false, false, false, false, false},  // and a letter
      {{55, 56, 57}, true, true, true, false, false, false, false, false},  // caps lock is a key
      {{55, 56, 63}, true, true, false, false, false, true, false, false},  // and so is fn
      {{56, 57, 59}, false, true, true, false, true, false, false, false},
      {{55, 59}, true, false, false, false, true, false, false, false},
      {{56}, false, true, false, false, false, false, false, false},
      {{58, 63}, false, false, false, true, false, true, false, false},
      {{}, false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.held));
    hold(c.held);
    EXPECT_EQ(K::commandKeyDown(), c.command);
    EXPECT_EQ(K::shiftKeyDown(), c.shift);
    EXPECT_EQ(K::capslockKeyDown(), c.capsLock);
    EXPECT_EQ(K::optionKeyDown(), c.option);
    EXPECT_EQ(K::controlKeyDown(), c.control);
    EXPECT_EQ(K::fnKeyDown(), c.fn);
    EXPECT_EQ(K::control_and_shiftKeysDownAsModifiers(), c.controlShift);
    EXPECT_EQ(K::command_and_shiftKeysDownAsModifiers(), c.commandShift);
    // Answers false in every row, even the one where exactly control and shift are held.
    EXPECT_FALSE(K::control_and_shiftKeysDownAsModifiers_NULL());
  }
}

TEST_F(KeyboardListenerTest, TypingKeysLeaveOutModifiersButNotFn) {
  hold({55, 56});
  EXPECT_EQ(K::keyDownCount(), 2u);
  EXPECT_EQ(K::typingKeysDown(), Codes{});
  hold({0, 54, 55, 56, 57, 58, 59, 60, 63, 122});
  // Of the ten keys held, 55 to 59 are left out. Their neighbours 54 and 60 count as typing keys,
  // as does 63.
  EXPECT_EQ(K::typingKeysDown(), (Codes{0, 54, 60, 63, 122}));
  EXPECT_EQ(K::keysDown().size(), 10u);
}

TEST_F(KeyboardListenerTest, HeldCharacters) {
  struct Case {
    Codes held;
    std::string characters;
  };
  // Keys that give no character: 10, 36 and the whole run from 56 to 95, 42 codes in all.
  Codes silent = {10, 36};
  for (int code = 56; code <= 95; ++code) silent.push_back(code);
  // In the row "ewqo", codes 12 to 14 share a byte and come out from 14 down to 12; 31 lies in a
  // later byte and follows them.
  const Case cases[] = {
      {{0, 1}, "sa"},  // higher code first within a group of eight
      {{0, 8}, "ac"},  // groups in ascending order
      {{12, 13, 14, 31}, "ewqo"},
      {{122}, "\x04"},  // F1
      {{96, 97, 98, 99, 100, 111, 118}, "\x0b\x06\x0a\x09\x08\x0f\x07"},
      {{39, 42, 50}, "'\\`"},
      {silent, ""},
      {{0, 36, 55, 56}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.held));
    hold(c.held);
    EXPECT_EQ(K::currentKeyDownCharacters(), c.characters);
  }
  hold(silent);
  // A key without a character is still counted as down.
  EXPECT_EQ(K::keyDownCount(), silent.size());
}

}  // namespace
}  // namespace pellum
