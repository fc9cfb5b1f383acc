/*
 * Holds objects in order behind a read-only interface and shares ownership of each one.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/CFType.h"
#include "framework/NSObject.h"

namespace pellum {

// An immutable list of objects.
class CFArray : public NSObject {
 public:
  explicit CFArray(std::vector<id> items) : items_(std::move(items)) {}
  const std::vector<id>& items() const { return items_; }
  CFIndex count() const { return static_cast<CFIndex>(items_.size()); }
  std::string description() const override;

 private:
  // Entries may be null: description prints "(null)" for them, and other readers must check too.
  std::vector<id> items_;
};
using CFArrayRef = std::shared_ptr<CFArray>;

}  // namespace pellum
