#include "platform/linux/X11KeyboardService.h"

#include <X11/Xlib.h>

#include <array>
#include <utility>

namespace pellum::lnx {

namespace {

// X keycodes are the kernel's evdev key numbers plus 8, on Xorg with evdev or libinput and on
// Xvfb alike.
constexpr int kEvdevOffset = 8;

// evdev key number -> key code. Both keys of a modifier pair give the one code the system tests
// (command 55, shift 56, caps lock 57, option 58, control 59), so that right shift with Super
// reads as command and shift. Keys that the system's keyboards lack (media, power, most
// laptop extras) have no code, and so are never seen held.
//
// fn (63): a PC keyboard handles its Fn key in the keyboard itself and sends nothing, and the
// kernel's KEY_FN (464) lies beyond the keycodes X can carry (255). Laptops that report a
// lone Fn press at all report it as KEY_WAKEUP (143, XF86WakeUp), so that key is fn.
constexpr std::pair<int, int> kEvdevToKeyCode[] = {
    // letters
    {30, 0},
    {31, 1},
    {32, 2},
    {33, 3},
    {35, 4},
    {34, 5},
    {44, 6},
    {45, 7},
    {46, 8},
    {47, 9},
    {48, 11},
    {16, 12},
    {17, 13},
    {18, 14},
    {19, 15},
    {21, 16},
    {20, 17},
    {24, 31},
    {22, 32},
    {23, 34},
    {25, 35},
    {38, 37},
    {36, 38},
    {37, 40},
    {49, 45},
    {50, 46},
    // digits
    {2, 18},
    {3, 19},
    {4, 20},
    {5, 21},
    {7, 22},
    {6, 23},
    {10, 25},
    {8, 26},
    {9, 28},
    {11, 29},
    // punctuation: = - ] [ ' ; \ , / . `
    {13, 24},
    {12, 27},
    {27, 30},
    {26, 33},
    {40, 39},
    {39, 41},
    {43, 42},
    {51, 43},
    {53, 44},
    {52, 47},
    {41, 50},
    // the ISO key left of Z
    {86, 10},
    // Return, Tab, space, Backspace, Escape
    {28, 36},
    {15, 48},
    {57, 49},
    {14, 51},
    {1, 53},
    // modifiers: Super, Shift, Caps Lock, Alt, Control, each left and right; fn
    {125, 55},
    {126, 55},
    {42, 56},
    {54, 56},
    {58, 57},
    {56, 58},
    {100, 58},
    {29, 59},
    {97, 59},
    {143, 63},
    // function keys F1 to F12, F13 to F20
    {59, 122},
    {60, 120},
    {61, 99},
    {62, 118},
    {63, 96},
    {64, 97},
    {65, 98},
    {66, 100},
    {67, 101},
    {68, 109},
    {87, 103},
    {88, 111},
    {183, 105},
    {184, 107},
    {185, 113},
    {186, 106},
    {187, 64},
    {188, 79},
    {189, 80},
    {190, 90},
    // Print, Scroll Lock and Pause sit where F13, F14 and F15 do on a full-size keyboard
    {99, 105},
    {70, 107},
    {119, 113},
    // Insert (Help), Home, Page Up, Delete, End, Page Down, arrows left right down up, Menu
    {110, 114},
    {102, 115},
    {104, 116},
    {111, 117},
    {107, 119},
    {109, 121},
    {105, 123},
    {106, 124},
    {108, 125},
    {103, 126},
    {127, 110},
    // keypad: . * + Num Lock (clear) / Enter - = 0 to 9
    {83, 65},
    {55, 67},
    {78, 69},
    {69, 71},
    {98, 75},
    {96, 76},
    {74, 78},
    {117, 81},
    {82, 82},
    {79, 83},
    {80, 84},
    {81, 85},
    {75, 86},
    {76, 87},
    {77, 88},
    {71, 89},
    {72, 91},
    {73, 92},
    // volume up, down, mute
    {115, 72},
    {114, 73},
    {113, 74},
    // Japanese keys: yen, ro, keypad comma, muhenkan (eisu), henkan (kana)
    {124, 93},
    {89, 94},
    {95, 95},
    {94, 102},
    {92, 104},
};

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (auto [evdev, code] : kEvdevToKeyCode)
    table[evdev + kEvdevOffset] = static_cast<int8_t>(code);
  return table;
}
constexpr std::array<int8_t, 256> kTable = makeTable();

}  // namespace

int keyCodeForXKeycode(int xKeycode) {
  if (xKeycode < 0 || xKeycode > 255) return -1;
  return kTable[xKeycode];
}

KeyMap keyMapFromXKeymap(const char xKeys[32]) {
  KeyMap keys{};
  for (int keycode = 0; keycode < 256; ++keycode) {
    if ((static_cast<unsigned char>(xKeys[keycode / 8]) & (1u << (keycode % 8))) == 0) continue;
    int code = kTable[keycode];
    if (code >= 0) keys[code / 8] |= static_cast<uint8_t>(1u << (code % 8));
  }
  return keys;
}

KeyMap X11KeyboardService::keys() {
  char xKeys[32] = {};
  XQueryKeymap(session_.display(), xKeys);
  return keyMapFromXKeymap(xKeys);
}

}  // namespace pellum::lnx
