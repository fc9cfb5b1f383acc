#pragma once

#include <memory>
#include <string>

namespace pellum {

// Root of every object the system shares. Identity is pointer identity; shared objects live in
// std::shared_ptr, and delegates and outlets are plain pointers that do not own.
class NSObject : public std::enable_shared_from_this<NSObject> {
 public:
  NSObject() = default;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject() = default;

  // A short text that names the object, for logs and diagnostics.
  virtual std::string description() const;

  // Sent once to every object of an interface file after all its connections are made.
  virtual void awakeFromNib() {}

  // The name under which the object's class is registered, or its C++ type name.
  std::string className() const;
};

using id = std::shared_ptr<NSObject>;

// Returns a shared pointer of the derived type for an object that lives in a shared_ptr.
template <class T>
std::shared_ptr<T> retain(T* object) {
  if (object == nullptr) return nullptr;
  return std::static_pointer_cast<T>(object->shared_from_this());
}

}  // namespace pellum
