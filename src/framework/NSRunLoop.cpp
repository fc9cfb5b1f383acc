/*
 * Turns a relative delay into a deadline on the current run loop. The target is passed twice: as
 * an owner, and as the plain pointer that cancelling matches.
 */
#include "framework/NSRunLoop.h"

#include <utility>

#include "platform/RunLoop.h"

namespace pellum {

void performSelectorWithObjectAfterDelay(const id& target, std::function<void()> call,
                                         double delay) {
  RunLoop& loop = RunLoop::current();
  loop.schedule(loop.now() + secondsToNanos(delay), std::move(call), target, target.get());
}

void cancelPreviousPerformRequestsWithTarget(const NSObject* target) {
  RunLoop::current().cancelTarget(target);
}

}  // namespace pellum
