#pragma once

#include <string>

namespace pellum {

// printf-style formatting into a string.
std::string stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one line to the system log of the current process: on Linux to standard error, with
// the date and the process, and to syslog; on the simulated desktop to its recorded output.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a diagnostic line (a trace of what the program does, a description of an
// object): on Linux at debug priority only, and on standard error only when PELLUM_DEBUG=1; on
// the simulated desktop recorded as any other line.
void NSLogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pellum
