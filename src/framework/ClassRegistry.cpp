/*
 * Keeps two process-wide tables, class descriptions by name and names by C++ type. A lookup for an
 * object goes from its dynamic type to the registered name and description, then climbs by
 * superclass name until the wanted entry turns up. The action, outlet and property searches share
 * that climb and differ only in the map they look into.
 */
#include "framework/ClassRegistry.h"

#include <cxxabi.h>

#include <cstdlib>

namespace pellum {

namespace {
struct Tables {
  std::map<std::string, ClassInfo> byName;
  std::map<std::type_index, std::string> byType;
};
Tables& tables() {
  // Built on first use, so it is ready even if a static initialiser elsewhere registers a class.
  static Tables t;
  return t;
}

template <class Map>
const typename Map::mapped_type* lookUp(const NSObject& object, const std::string& name,
                                        Map ClassInfo::*member) {
  // An object whose exact dynamic type is not registered finds nothing, even if a base class of it
  // is.
  const ClassInfo* info = ClassRegistry::find(std::type_index(typeid(object)));
  // The bound of 64 levels ends the climb if superclass names ever form a cycle.
  for (int depth = 0; info != nullptr && depth < 64; ++depth) {
    auto it = (info->*member).find(name);
    // The nearest class wins: "delegate" on a ClickCountingControl is found at depth 0, before
    // NSTextField is looked at. The pointer leads into the table, so registering the same class
    // name again overwrites what it refers to.
    if (it != (info->*member).end()) return &it->second;
    info = info->superclass.empty() ? nullptr : ClassRegistry::find(info->superclass);
  }
  return nullptr;
}
}  // namespace

void ClassRegistry::add(std::type_index type, ClassInfo info) {
  auto& t = tables();
  t.byType.insert_or_assign(type, info.name);
  // The key is a separate copy because info, name included, is moved from in the next call.
  std::string name = info.name;
  t.byName.insert_or_assign(std::move(name), std::move(info));
}

const ClassInfo* ClassRegistry::find(const std::string& name) {
  auto& t = tables();
  auto it = t.byName.find(name);
  return it == t.byName.end() ? nullptr : &it->second;
}

const ClassInfo* ClassRegistry::find(std::type_index type) {
  auto& t = tables();
  auto it = t.byType.find(type);
  // Going through the name means both kinds of lookup end at the same ClassInfo.
  return it == t.byType.end() ? nullptr : find(it->second);
}

const ClassInfo::Action* ClassRegistry::findAction(const NSObject& object,
                                                   const std::string& name) {
  return lookUp(object, name, &ClassInfo::actions);
}

const ClassInfo::Outlet* ClassRegistry::findOutlet(const NSObject& object,
                                                   const std::string& name) {
  return lookUp(object, name, &ClassInfo::outlets);
}

const ClassInfo::Property* ClassRegistry::findProperty(const NSObject& object,
                                                       const std::string& name) {
  return lookUp(object, name, &ClassInfo::properties);
}

bool ClassRegistry::respondsToSelector(const NSObject& object, const std::string& name) {
  return findAction(object, name) != nullptr;
}

bool ClassRegistry::sendAction(const std::string& action, NSObject& target, NSObject* sender) {
  const ClassInfo::Action* a = findAction(target, action);
  // An unknown action is not an error here; the caller learns of it from the answer and nothing is
  // run.
  if (a == nullptr) return false;
  (*a)(target, sender);
  return true;
}

std::string ClassRegistry::classNameOf(const NSObject& object) {
  if (const ClassInfo* info = find(std::type_index(typeid(object)))) return info->name;
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
  // Falls back to the raw type name if demangling fails.
  std::string name = status == 0 && demangled != nullptr ? demangled : typeid(object).name();
  // The demangler allocates its buffer with malloc, so free is the match; a null pointer from a
  // failed call is harmless to it.
  std::free(demangled);
  // Searching backwards from position 0 matches a prefix only, and 8 is the length of "pellum::".
  if (name.rfind("pellum::", 0) == 0) name.erase(0, 8);
  return name;
}

}  // namespace pellum
