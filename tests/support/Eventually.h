#pragma once

#include <functional>

namespace pellum::test {

// Waits until condition holds, asking every few milliseconds; false when `seconds` pass first.
// For real processes only: simulated time never needs waiting.
bool eventually(const std::function<bool()>& condition, double seconds = 10.0);
// The same, turning this process's GLib main loop between the questions, for code under test
// that answers through it (libatspi, GDBus).
bool eventuallyTurningGLib(const std::function<bool()>& condition, double seconds = 10.0);

}  // namespace pellum::test
