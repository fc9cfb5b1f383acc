#pragma once

#include "framework/NSObject.h"

namespace pellum {

// The pointer event handed to mouseEntered and mouseExited; also the pointer in screen space.
class NSEvent : public NSObject {
 public:
  void* userData() const { return userData_; }
  explicit NSEvent(void* userData = nullptr) : userData_(userData) {}

 private:
  void* userData_;
};

}  // namespace pellum
