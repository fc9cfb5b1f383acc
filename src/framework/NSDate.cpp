/*
 * Reads the current time from the run loop's clock and turns differences of nanosecond counts into
 * seconds.
 */
#include "framework/NSDate.h"

namespace pellum {

NSDate NSDate::date() {
  return NSDate(RunLoop::current().now());
}

double NSDate::timeIntervalSinceNow() const {
  return nanosToSeconds(at_ - RunLoop::current().now());
}

double NSDate::timeIntervalSinceDate(const NSDate& other) const {
  return nanosToSeconds(at_ - other.at_);
}

}  // namespace pellum
