#pragma once

#include "platform/RunLoop.h"

namespace pellum {

// A value of the run loop's clock.
class NSDate {
 public:
  NSDate() = default;
  explicit NSDate(Nanos at) : at_(at) {}
  static NSDate date();
  // Negative for a date in the past.
  double timeIntervalSinceNow() const;
  double timeIntervalSinceDate(const NSDate& other) const;
  Nanos nanos() const { return at_; }

 private:
  Nanos at_ = 0;
};

}  // namespace pellum
