/*
 * Collects a class's factory, actions, outlets and properties in a ClassInfo and hands it to the
 * registry when the builder is destroyed. Used as a temporary, a chain of calls therefore
 * registers the class at the end of its statement. Methods are wrapped in closures over plain
 * NSObject, so one table type serves unrelated classes.
 */
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "framework/ClassRegistry.h"
#include "framework/NSObject.h"

namespace pellum {

// Fluent registration of a class T:
//   ClassBuilder<Picker>("ClickCountingControl", "NSTextField")
//       .action("takeDelayFrom:", &Picker::takeDelayFrom)
//       .outlet("delegate", &Picker::setDelegate);
template <class T>
class ClassBuilder {
 public:
  ClassBuilder(std::string name, std::string superclass) {
    info_.name = std::move(name);
    info_.superclass = std::move(superclass);
    // A class without a default constructor still registers, but its make stays empty and must be
    // tested before use.
    if constexpr (std::is_default_constructible_v<T>) {
      info_.make = [] { return std::static_pointer_cast<NSObject>(std::make_shared<T>()); };
    }
  }
  // A copy would register the class again from its own destructor.
  ClassBuilder(const ClassBuilder&) = delete;
  ~ClassBuilder() { ClassRegistry::add(std::type_index(typeid(T)), std::move(info_)); }

  // S is deduced apart from T, so that a method inherited from a base class can be passed as well.
  template <class S>
  ClassBuilder& action(const std::string& name, void (S::*method)(NSObject*)) {
    info_.actions[name] = [method](NSObject& self, NSObject* sender) {
      (static_cast<T&>(self).*method)(sender);
    };
    return *this;
  }
  // An outlet of type U*; any NSObject for U = NSObject.
  template <class S, class U>
  ClassBuilder& outlet(const std::string& name, void (S::*setter)(U*)) {
    info_.outlets[name] = [setter](NSObject& self, NSObject* value) {
      U* typed = dynamic_cast<U*>(value);
      // A value of the wrong type is refused before the setter runs, whereas null is passed on to
      // it.
      if (value != nullptr && typed == nullptr) return false;
      (static_cast<T&>(self).*setter)(typed);
      return true;
    };
    return *this;
  }
  ClassBuilder& property(const std::string& name, ClassInfo::Property setter) {
    info_.properties[name] = std::move(setter);
    return *this;
  }

 private:
  ClassInfo info_;
};

}  // namespace pellum
