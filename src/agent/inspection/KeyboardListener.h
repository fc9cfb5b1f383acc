#pragma once

#include <array>
#include <string>
#include <vector>

namespace pellum {

// The character of each key code, 0 for a key without one: the US layout's letters, digits and
// punctuation, and control characters for some function keys (F1 gives 4).
extern const std::array<char, 128> XFKeyMap;

// Which keys are held at the moment of the call. Every operation takes a fresh snapshot of the
// keyboard; the combined tests answer from one snapshot.
class KeyboardListener {
 public:
  static constexpr int kCommand = 55;
  static constexpr int kShift = 56;
  static constexpr int kCapsLock = 57;
  static constexpr int kOption = 58;
  static constexpr int kControl = 59;
  static constexpr int kFn = 63;

  // The key codes held, ascending.
  static std::vector<int> keysDown();
  // keysDown without command, shift, caps lock, option and control; fn stays.
  static std::vector<int> typingKeysDown();
  // The characters of the held keys: groups of eight codes in ascending order, the higher code
  // first within a group.
  static std::string currentKeyDownCharacters();
  static unsigned keyDownCount();
  static bool shiftKeyDown();
  static bool controlKeyDown();
  static bool optionKeyDown();
  static bool commandKeyDown();
  static bool capslockKeyDown();
  static bool fnKeyDown();
  // Exactly two keys are held, and they are the pair; any third key, caps lock or fn included,
  // makes it NO.
  static bool control_and_shiftKeysDownAsModifiers();
  static bool command_and_shiftKeysDownAsModifiers();
  // NO, without reading the keyboard.
  static bool control_and_shiftKeysDownAsModifiers_NULL() { return false; }
};

}  // namespace pellum
