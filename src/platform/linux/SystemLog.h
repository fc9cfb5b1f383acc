#pragma once

#include <string>

#include "platform/Services.h"

namespace pellum::lnx {

// One line per event: to standard error with the date and the process, and to syslog. A
// diagnostic line goes to syslog at debug priority, and to standard error only when the
// environment has PELLUM_DEBUG=1 at start.
class SystemLog : public LogService {
 public:
  explicit SystemLog(std::string program);
  ~SystemLog() override;
  void log(const std::string& line) override;
  void debug(const std::string& line) override;

 private:
  void writeToStandardError(const std::string& line);

  std::string program_;
  bool debugOnStandardError_;
};

}  // namespace pellum::lnx
