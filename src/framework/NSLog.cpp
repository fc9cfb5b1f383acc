/*
 * Formats printf-style messages and hands them to the current process's log service, which is
 * looked up again for each message. Without a process or service, ordinary lines go to standard
 * error and debugging lines are dropped.
 */
#include "framework/NSLog.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/Process.h"

namespace pellum {

namespace {
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Measuring uses up an argument list, so it works on a copy and leaves args for the real pass.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One more byte for the closing zero: abc measures 3 and needs 4.
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  return std::string(buf.data(), static_cast<size_t>(n));
}

LogService* currentLog() {
  Process* p = Process::currentOrNull();
  return p != nullptr ? p->services().log : nullptr;
}
}  // namespace

std::string stringWithFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = vformat(format, args);
  va_end(args);
  return s;
}

void NSLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = vformat(format, args);
  va_end(args);
  if (LogService* log = currentLog()) {
    log->log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void LogLine(const std::string& line) {
  // Passed as an argument, a percent sign in the line stays plain text.
  NSLog("%s", line.c_str());
}

void NSLogDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = vformat(format, args);
  va_end(args);
  // Without a log service there is no one to ask for the debugging lines.
  if (LogService* log = currentLog()) log->debug(line);
}

}  // namespace pellum
