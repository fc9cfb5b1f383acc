#pragma once

#include <cstdint>

namespace pellum {

// What an accessibility call answers, and what an AXValue of kind kAXValueAXErrorType holds.
enum AXError : int32_t {
  kAXErrorSuccess = 0,
  kAXErrorFailure,
  kAXErrorIllegalArgument,
  kAXErrorInvalidUIElement,  // the element no longer exists
  kAXErrorCannotComplete,    // its application did not answer in time
  kAXErrorAttributeUnsupported,
  kAXErrorNoValue,
  kAXErrorAPIDisabled,
};

}  // namespace pellum
