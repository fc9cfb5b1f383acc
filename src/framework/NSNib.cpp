/*
 * Finds an interface file, decides from its root element which of two readers handles it, and
 * reads the property-list kind itself. That reader works in three passes: it makes the objects
 * with their properties and superviews, then the connections, then awakens the objects, so
 * awakeFromNib sees a connected set. A map from id to plain pointer serves the lookups of one
 * load, while the returned vector owns the objects. Errors travel as NibError and end the load;
 * the Boolean entry point logs them and answers false.
 */
#include "framework/NSNib.h"

#include <fstream>
#include <map>
#include <sstream>

#include "framework/ClassRegistry.h"
#include "framework/NSBundle.h"
#include "framework/NSControl.h"
#include "framework/NSLog.h"
#include "framework/NSView.h"
#include "framework/NSWindow.h"
#include "framework/NibError.h"
#include "framework/NibToolkit.h"
#include "framework/PropertyList.h"
#include "platform/PlistValue.h"
#include "platform/Process.h"

namespace pellum {

namespace {

// A missing key and a value of another type both give the empty string, so callers test only for
// empty.
std::string text(const PlistValue& v) {
  return v.asString() ? *v.asString() : std::string();
}

[[noreturn]] void fail(const std::string& path, const std::string& where, const std::string& what) {
  throw NibError(path + ": " + where + ": " + what);
}

}  // namespace

NSNib::NSNib(const std::string& name, const NSBundle& bundle) {
  auto path = bundle.pathForResourceOfType(name, "ui");
  if (!path) path = bundle.pathForResourceOfType(name, "interface");
  if (!path) {
    throw NibError(bundle.resourcePath() + "/" + name + ".interface: no such interface file");
  }
  path_ = *path;
  // A bundle that no shared_ptr owns leaves bundle_ empty, as does the constructor that takes a
  // path.
  bundle_ = std::static_pointer_cast<const NSBundle>(bundle.weak_from_this().lock());
}

void NSNib::setToolkit(std::shared_ptr<NibToolkit> toolkit) {
  Process::current().setShared<NibToolkit>(std::move(toolkit));
}

NibToolkit* NSNib::toolkit() {
  Process* process = Process::currentOrNull();
  return process != nullptr ? process->shared<NibToolkit>().get() : nullptr;
}

std::vector<id> NSNib::instantiateWithOwner(NSObject* owner) const {
  // Both kinds of file are XML; the root element tells them apart.
  std::ifstream in(path_, std::ios::binary);
  if (!in) fail(path_, "file", "cannot be read");
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  size_t root = 0;
  // In "<?xml version="1.0"?><interface>" the first '<' starts a declaration, so the search
  // resumes after its '>' and stops at "<interface". A comment is ended by "-->", since it may
  // hold a '>' of its own.
  while ((root = text.find('<', root)) != std::string::npos &&
         (text.compare(root, 2, "<?") == 0 || text.compare(root, 2, "<!") == 0)) {
    // Skip the declaration and comments.
    size_t end = text.compare(root, 4, "<!--") == 0 ? text.find("-->", root) : text.find('>', root);
    if (end == std::string::npos) break;
    root = end + 1;
  }
  // The npos test must come first, because compare throws out_of_range for a start beyond the
  // text. Any other root, or none, goes to the property-list reader, which reads the path again.
  if (root != std::string::npos && text.compare(root, 10, "<interface") == 0) {
    return instantiateBuilder(text, owner);
  }
  return instantiatePlist(owner);
}

std::vector<id> NSNib::instantiatePlist(NSObject* owner) const {
  std::string error;
  auto root = plist::readFile(path_, &error);
  if (!root) fail(path_, "file", error);
  if (!root->asDictionary()) fail(path_, "file", "the root is not a dictionary");

  const PlistValue& objects = root->objectForKey("objects");
  const PlistValue& connections = root->objectForKey("connections");
  if (!objects.asArray()) fail(path_, "file", "\"objects\" is missing or not an array");
  if (!connections.isNone() && !connections.asArray()) {
    fail(path_, "file", "\"connections\" is not an array");
  }

  std::vector<id> made;
  std::map<std::string, NSObject*> byId;
  // With an owner, this entry also makes an object with the id "owner" a duplicate. The owner is
  // not added to made, so it is neither returned nor awakened.
  if (owner != nullptr) byId["owner"] = owner;

  int index = 0;
  for (const PlistValue& entry : *objects.asArray()) {
    std::string where = "object " + std::to_string(index++);
    std::string objectId = text(entry.objectForKey("id"));
    std::string className = text(entry.objectForKey("class"));
    if (!entry.asDictionary() || objectId.empty() || className.empty()) {
      fail(path_, where, "needs an \"id\" and a \"class\"");
    }
    where += " (\"" + objectId + "\")";
    if (byId.count(objectId)) fail(path_, where, "the id is used twice");
    const ClassInfo* info = ClassRegistry::find(className);
    if (info == nullptr || !info->make) fail(path_, where, "unknown class \"" + className + "\"");
    id object = info->make();
    const PlistValue& properties = entry.objectForKey("properties");
    if (!properties.isNone() && !properties.asDictionary()) {
      fail(path_, where, "\"properties\" is not a dictionary");
    }
    if (properties.asDictionary()) {
      for (const auto& [name, value] : *properties.asDictionary()) {
        const ClassInfo::Property* p = ClassRegistry::findProperty(*object, name);
        if (p == nullptr) fail(path_, where, "unknown property \"" + name + "\"");
        if (!(*p)(*object, value)) fail(path_, where, "bad value for property \"" + name + "\"");
      }
    }
    std::string superview = text(entry.objectForKey("superview"));
    if (!superview.empty()) {
      auto view = std::dynamic_pointer_cast<NSView>(object);
      // Only ids already read are in the map, so a superview must stand before its subviews in the
      // file.
      auto it = byId.find(superview);
      if (!view || it == byId.end()) fail(path_, where, "bad superview \"" + superview + "\"");
      if (auto* window = dynamic_cast<NSWindow*>(it->second)) {
        window->setContentView(view);
      } else if (auto* parent = dynamic_cast<NSView*>(it->second)) {
        parent->addSubview(view);
      } else {
        fail(path_, where, "superview \"" + superview + "\" is not a view or window");
      }
    }
    // Entered only now, so an object cannot name itself as its superview. The pointer stays good
    // after the move below, which hands on ownership but leaves the object in place.
    byId[objectId] = object.get();
    made.push_back(std::move(object));
  }

  if (connections.asArray()) {
    index = 0;
    for (const PlistValue& entry : *connections.asArray()) {
      std::string where = "connection " + std::to_string(index++);
      std::string source = text(entry.objectForKey("source"));
      auto from = byId.find(source);
      if (from == byId.end()) fail(path_, where, "unknown source \"" + source + "\"");
      std::string outlet = text(entry.objectForKey("outlet"));
      std::string action = text(entry.objectForKey("action"));
      // An entry with both keys is read as an outlet, and its action is ignored.
      if (!outlet.empty()) {
        std::string destination = text(entry.objectForKey("destination"));
        auto to = byId.find(destination);
        if (to == byId.end()) fail(path_, where, "unknown destination \"" + destination + "\"");
        const ClassInfo::Outlet* o = ClassRegistry::findOutlet(*from->second, outlet);
        if (o == nullptr)
          fail(path_, where, "unknown outlet \"" + outlet + "\" of \"" + source + "\"");
        if (!(*o)(*from->second, to->second)) {
          fail(path_, where, "\"" + destination + "\" does not fit outlet \"" + outlet + "\"");
        }
      } else if (!action.empty()) {
        std::string target = text(entry.objectForKey("target"));
        auto to = byId.find(target);
        if (to == byId.end()) fail(path_, where, "unknown target \"" + target + "\"");
        auto* control = dynamic_cast<NSControl*>(from->second);
        if (control == nullptr) fail(path_, where, "\"" + source + "\" is not a control");
        // The action is checked while loading, so a misspelt name fails the load and not a later
        // click.
        if (!ClassRegistry::respondsToSelector(*to->second, action)) {
          fail(path_, where, "unknown action \"" + action + "\" of \"" + target + "\"");
        }
        control->setTarget(to->second);
        control->setAction(action);
      } else {
        fail(path_, where, "needs an \"outlet\" or an \"action\"");
      }
    }
  }

  for (const id& object : made) object->awakeFromNib();
  return made;
}

bool NSNib::instantiateNibWithOwnerTopLevelObjects(NSObject* owner,
                                                   std::vector<id>* topLevel) const {
  // On failure topLevel keeps its old contents. With a null topLevel the vector is dropped here,
  // so the objects live on only where something else shares them. Exceptions other than NibError
  // pass through.
  try {
    auto objects = instantiateWithOwner(owner);
    if (topLevel != nullptr) *topLevel = std::move(objects);
    return true;
  } catch (const NibError& e) {
    NSLog("%s", e.what());
    return false;
  }
}

}  // namespace pellum
