#pragma once

#include <string>

namespace pellum {

// printf-style formatting into a string.
std::string stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one line to the system log of the current process: on Linux to standard error, with
// the date and the process, and to syslog; on the simulated desktop to its recorded output.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pellum
