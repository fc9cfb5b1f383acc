#pragma once

// Classes by name, as interface files name them: how to make an instance, and the actions and
// outlets that connections may use, under the system's operation names ("takeDelayFrom:").
// Each class registers its table once, from an explicit registration function of its program.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/NSObject.h"
#include "platform/PlistValue.h"

namespace pellum {

struct ClassInfo {
  using Action = std::function<void(NSObject& self, NSObject* sender)>;
  // Answers false when value is not of the outlet's type.
  using Outlet = std::function<bool(NSObject& self, NSObject* value)>;
  // Answers false when the value does not fit the property.
  using Property = std::function<bool(NSObject& self, const PlistValue& value)>;

  std::string name;
  std::string superclass;  // empty for the root
  std::function<id()> make;
  std::map<std::string, Action> actions;
  std::map<std::string, Outlet> outlets;
  std::map<std::string, Property> properties;
};

class ClassRegistry {
 public:
  static void add(std::type_index type, ClassInfo info);
  static const ClassInfo* find(const std::string& name);
  static const ClassInfo* find(std::type_index type);
  // Looks up an action, outlet or property through the class and its superclasses.
  static const ClassInfo::Action* findAction(const NSObject& object, const std::string& name);
  static const ClassInfo::Outlet* findOutlet(const NSObject& object, const std::string& name);
  static const ClassInfo::Property* findProperty(const NSObject& object, const std::string& name);
  static bool respondsToSelector(const NSObject& object, const std::string& name);
  // Sends an action; answers false when the target has no such action.
  static bool sendAction(const std::string& action, NSObject& target, NSObject* sender);
  static std::string classNameOf(const NSObject& object);
};

}  // namespace pellum
