#pragma once

#include <string>

namespace pellum::test {

// Saves what the X display shows (its root window, with every window on it) as a PNG at path.
// Answers false with the reason in error when the display cannot be opened or the file cannot be
// written. It reads the screen itself, so the demo needs no image tools installed.
bool saveScreenshot(const std::string& display, const std::string& path, std::string* error);

}  // namespace pellum::test
