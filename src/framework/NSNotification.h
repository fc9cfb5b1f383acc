/*
 * Pairs a name with the object it concerns, both fixed at construction; holding an id keeps that
 * object alive as long as the notification.
 */
#pragma once

#include <string>
#include <utility>

#include "framework/NSObject.h"

namespace pellum {

class NSNotification {
 public:
  NSNotification(std::string name, id object)
      : name_(std::move(name)), object_(std::move(object)) {}
  const std::string& name() const { return name_; }
  const id& object() const { return object_; }

 private:
  std::string name_;
  id object_;
};

}  // namespace pellum
