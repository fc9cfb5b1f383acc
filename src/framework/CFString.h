/*
 * Wraps a string as an object, so that text can go wherever an id is expected, for example into a
 * CFArray.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "framework/NSObject.h"

namespace pellum {

// An immutable text.
class CFString : public NSObject {
 public:
  explicit CFString(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // The text itself.
  std::string description() const override { return text_; }

 private:
  std::string text_;
};
using CFStringRef = std::shared_ptr<CFString>;

}  // namespace pellum
