#pragma once

#include <functional>

#include "framework/NSObject.h"

namespace pellum {

// Delayed calls (performSelector:withObject:afterDelay:): call runs on the current run loop
// after delay seconds, keeping target alive until then.
void performSelectorWithObjectAfterDelay(const id& target, std::function<void()> call,
                                         double delay);
// Drops every delayed call still pending for target (cancelPreviousPerformRequestsWithTarget:).
void cancelPreviousPerformRequestsWithTarget(const NSObject* target);

}  // namespace pellum
