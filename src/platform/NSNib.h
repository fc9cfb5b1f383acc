#pragma once

// Interface files. The agent's are XML property lists (NAME.interface in a bundle's resources):
//
//   objects      array of { id, class, [properties: {name: value}], [superview: id] }
//   connections  array of { source, outlet, destination } or { source, action, target }
//
// The id "owner" stands for the object that loads the file. Loading makes every object by its
// class name, sets its properties, makes the connections and then awakens each object once, in
// file order.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/NSObject.h"

namespace pellum {

class NSBundle;

class NibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NSNib : public NSObject {
 public:
  // The interface file NAME in bundle; throws NibError when there is none.
  NSNib(const std::string& name, const NSBundle& bundle);
  explicit NSNib(std::string path) : path_(std::move(path)) {}

  // Makes the objects and connects them; throws NibError, naming the file and the entry, for a
  // malformed file, an unknown class, outlet, property or action, or a missing object.
  std::vector<id> instantiateWithOwner(NSObject* owner) const;
  // The same, answering false instead of throwing (instantiateNibWithOwner:topLevelObjects:).
  bool instantiateNibWithOwnerTopLevelObjects(NSObject* owner, std::vector<id>* topLevel) const;

  const std::string& path() const { return path_; }
  std::string description() const override { return "NSNib <" + path_ + ">"; }

 private:
  std::string path_;
};

}  // namespace pellum
