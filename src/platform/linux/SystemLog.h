#pragma once

#include <string>

#include "platform/Services.h"

namespace pellum::lnx {

// One line per event: to standard error with the date and the process, and to syslog.
class SystemLog : public LogService {
 public:
  explicit SystemLog(std::string program);
  ~SystemLog() override;
  void log(const std::string& line) override;

 private:
  std::string program_;
};

}  // namespace pellum::lnx
