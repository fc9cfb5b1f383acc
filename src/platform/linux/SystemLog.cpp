/*
 * Writes each line to syslog and, for log() or with the debug flag set, first to standard error
 * with a local time stamp.
 */
#include "platform/linux/SystemLog.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pellum::lnx {

SystemLog::SystemLog(std::string program)
    : program_(std::move(program)),
      debugOnStandardError_(std::getenv("PELLUM_DEBUG") != nullptr &&
                            std::string(std::getenv("PELLUM_DEBUG")) == "1") {
  // openlog keeps the pointer, not a copy, so program_ must stay unchanged until closelog.
  openlog(program_.c_str(), LOG_PID, LOG_USER);
}

SystemLog::~SystemLog() {
  closelog();
}

void SystemLog::log(const std::string& line) {
  writeToStandardError(line);
  // The fixed format keeps a percent sign in the line from being read as a conversion.
  syslog(LOG_NOTICE, "%s", line.c_str());
}

void SystemLog::debug(const std::string& line) {
  if (debugOnStandardError_) writeToStandardError(line);
  syslog(LOG_DEBUG, "%s", line.c_str());
}

void SystemLog::writeToStandardError(const std::string& line) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  // Microseconds are cut to milliseconds: 45678 prints as .045.
  std::fprintf(stderr, "%s.%03ld %s[%d] %s\n", date, static_cast<long>(tv.tv_usec / 1000),
               program_.c_str(), static_cast<int>(getpid()), line.c_str());
  std::fflush(stderr);
}

}  // namespace pellum::lnx
