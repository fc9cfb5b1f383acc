/*
 * Reports which keys are held by reading the system's key bitmap and decoding it into key codes or
 * characters. Most queries go through keysDown, which takes a new snapshot;
 * currentKeyDownCharacters takes its own because it needs another order. Separate calls can
 * therefore disagree if a key changes between them.
 */
#include "agent/inspection/KeyboardListener.h"

#include <algorithm>

#include "framework/Events.h"

namespace pellum {

// clang-format off
const std::array<char, 128> XFKeyMap = {
    'a', 's', 'd', 'f', 'h', 'g', 'z', 'x',   // 0
    'c', 'v', 0,   'b', 'q', 'w', 'e', 'r',   // 8
    'y', 't', '1', '2', '3', '4', '6', '5',   // 16
    '=', '9', '7', '-', '8', '0', ']', 'o',   // 24
    'u', '[', 'i', 'p', 0,   'l', 'j', '\'',  // 32
    'k', ';', '\\', ',', '/', 'n', 'm', '.',  // 40
    0,   0,   '`', 0,   0,   0,   0,   0,     // 48
    0,   0,   0,   0,   0,   0,   0,   0,     // 56: modifiers
    0,   0,   0,   0,   0,   0,   0,   0,     // 64
    0,   0,   0,   0,   0,   0,   0,   0,     // 72
    0,   0,   0,   0,   0,   0,   0,   0,     // 80
    0,   0,   0,   0,   0,   0,   0,   0,     // 88
    8,   9,   10,  6,   11,  0,   0,   0,     // 96: F5 F6 F7 F3 F8
    0,   0,   0,   0,   0,   0,   0,   15,    // 104: F12 at 111
    0,   0,   0,   0,   0,   0,   7,   0,     // 112: F4 at 118
    0,   0,   4,   0,   0,   0,   0,   0,     // 120: F1 at 122
};
// clang-format on

namespace {

bool isDown(const KeyMap& keys, int code) {
  // Eight codes share a byte, lowest bit first: control, code 59, is bit 3 of byte 7. The code
  // must lie in 0 to 127.
  return (keys[code / 8] >> (code % 8)) & 1;
}

std::vector<int> held(const KeyMap& keys) {
  std::vector<int> codes;
  for (int code = 0; code < 128; ++code) {
    if (isDown(keys, code)) codes.push_back(code);
  }
  return codes;
}

bool includes(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool isHeld(int code) {
  return includes(KeyboardListener::keysDown(), code);
}

bool exactlyThePair(int a, int b) {
  std::vector<int> codes = KeyboardListener::keysDown();
  // The size test rules out a third key, and both lookups use the same list, so a change between
  // them cannot mix two moments.
  return codes.size() == 2 && includes(codes, a) && includes(codes, b);
}

}  // namespace

std::vector<int> KeyboardListener::keysDown() {
  KeyMap keys;
  GetKeys(keys);
  return held(keys);
}

std::vector<int> KeyboardListener::typingKeysDown() {
  std::vector<int> codes = keysDown();
  // Relies on the five modifier codes being contiguous, 55 to 59; fn is 63 and lies outside the
  // range.
  std::erase_if(codes, [](int code) { return code >= kCommand && code <= kControl; });
  return codes;
}

std::string KeyboardListener::currentKeyDownCharacters() {
  KeyMap keys;
  GetKeys(keys);
  std::string characters;
  characters.reserve(128);
  for (int group = 0; group < 16; ++group) {
    // Bits run downwards within a group: holding codes 0 and 1 gives "sa", while codes 7 and 8, in
    // different groups, give "xc".
    for (int bit = 7; bit >= 0; --bit) {
      int code = group * 8 + bit;
      // Keys without a character, shift among them, add nothing, so letters stay lower case even
      // with shift held.
      if (isDown(keys, code) && XFKeyMap[code] != 0) characters += XFKeyMap[code];
    }
  }
  return characters;
}

unsigned KeyboardListener::keyDownCount() {
  return static_cast<unsigned>(keysDown().size());
}

bool KeyboardListener::shiftKeyDown() {
  return isHeld(kShift);
}
bool KeyboardListener::controlKeyDown() {
  return isHeld(kControl);
}
bool KeyboardListener::optionKeyDown() {
  return isHeld(kOption);
}
bool KeyboardListener::commandKeyDown() {
  return isHeld(kCommand);
}
bool KeyboardListener::capslockKeyDown() {
  return isHeld(kCapsLock);
}
bool KeyboardListener::fnKeyDown() {
  return isHeld(kFn);
}

bool KeyboardListener::control_and_shiftKeysDownAsModifiers() {
  return exactlyThePair(kControl, kShift);
}

bool KeyboardListener::command_and_shiftKeysDownAsModifiers() {
  return exactlyThePair(kCommand, kShift);
}

}  // namespace pellum
