#include "platform/sim/AccessibilityTree.h"

#include <algorithm>

#include "platform/RunLoop.h"

namespace pellum::sim {

namespace {
// The concrete type behind the opaque handles. The casts below recognise it, so a null handle or
// one of another type is treated as naming no element.
struct Handle : AccessibilityElement {
  explicit Handle(std::string i) : id(std::move(i)) {}
  std::string id;
};
}  // namespace

void AccessibilityTree::declare(const std::string& id, std::optional<std::string> role,
                                std::optional<std::string> title, std::optional<std::string> parent,
                                std::optional<NSPoint> position, std::optional<NSSize> size) {
  Element e{id, std::move(role), std::move(title), std::move(parent), position, size};
  // A redeclaration replaces the whole element: an attribute left out this time is gone, not kept
  // from before.
  auto it = std::find_if(elements_.begin(), elements_.end(),
                         [&](const Element& old) { return old.id == id; });
  if (it != elements_.end()) {
    *it = std::move(e);
  } else {
    elements_.push_back(std::move(e));
  }
}

AccessibilityHandle AccessibilityTree::handleFor(const std::string& id) const {
  return find(id) != nullptr ? std::make_shared<Handle>(id) : nullptr;
}

// The pointer leads into elements_, so it must not be kept across a declare(), which may overwrite
// the element or move the storage.
const AccessibilityTree::Element* AccessibilityTree::find(const std::string& id) const {
  for (const auto& e : elements_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const AccessibilityTree::Element* AccessibilityTree::find(const AccessibilityHandle& handle) const {
  const auto* h = dynamic_cast<const Handle*>(handle.get());
  return h != nullptr ? find(h->id) : nullptr;
}

AccessibilityService::Status AccessibilityTree::elementAtPosition(NSPoint point,
                                                                  AccessibilityHandle* element) {
  *element = nullptr;
  if (!enabled_) return Status::disabled;
  // The fixed answer goes out with *element still null, because no element is looked up.
  if (hitTestAnswer_) return *hitTestAnswer_;
  // Going backwards makes the first hit the topmost: with A declared before B and both holding the
  // point, the loop stops at B.
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
    if (!it->position || !it->size) continue;
    if (NSPointInRect(point, NSRect{*it->position, *it->size})) {
      *element = std::make_shared<Handle>(it->id);
      return Status::success;
    }
  }
  return Status::noValue;
}

void AccessibilityTree::elementAtPositionWithReply(NSPoint point, ElementReply reply) {
  auto answer = [this, point, reply = std::move(reply)] {
    AccessibilityHandle element;
    Status status = elementAtPosition(point, &element);
    reply(status, std::move(element));
  };
  if (!enabled_ || (replyDelay_ && *replyDelay_ <= 0)) {
    answer();
    return;
  }
  if (!replyDelay_) return;  // never
  RunLoop& loop = RunLoop::current();
  std::weak_ptr<bool> alive = alive_;
  loop.schedule(loop.now() + secondsToNanos(*replyDelay_), [alive, answer] {
    if (alive.lock()) answer();
  });
}

AccessibilityService::Status AccessibilityTree::attributeNames(const AccessibilityHandle& element,
                                                               std::vector<std::string>* names) {
  names->clear();
  if (!enabled_) return Status::disabled;
  const Element* e = find(element);
  if (e == nullptr) return Status::invalidElement;
  if (e->role) names->push_back("AXRole");
  if (e->title) names->push_back("AXTitle");
  if (e->parent) names->push_back("AXParent");
  if (e->position) names->push_back("AXPosition");
  if (e->size) names->push_back("AXSize");
  return Status::success;
}

AccessibilityService::Status AccessibilityTree::attributeValue(const AccessibilityHandle& element,
                                                               const std::string& attribute,
                                                               Value* value) {
  if (!enabled_) return Status::disabled;
  const Element* e = find(element);
  if (e == nullptr) return Status::invalidElement;
  if (attribute == "AXRole" && e->role) {
    *value = *e->role;
  } else if (attribute == "AXTitle" && e->title) {
    *value = *e->title;
  } else if (attribute == "AXParent" && e->parent) {
    // The parent's ID is resolved only now, so a parent may be declared after its child.
    // attributeNames() lists AXParent even while that ID names nothing.
    AccessibilityHandle parent = handleFor(*e->parent);
    if (parent == nullptr) return Status::noValue;
    *value = std::move(parent);
  } else if (attribute == "AXPosition" && e->position) {
    *value = *e->position;
  } else if (attribute == "AXSize" && e->size) {
    *value = *e->size;
  } else {
    // Reached for an unknown attribute name and for a known one that was not declared; *value is
    // left untouched.
    return Status::attributeUnsupported;
  }
  return Status::success;
}

std::string AccessibilityTree::describe(const AccessibilityHandle& element) {
  const auto* h = dynamic_cast<const Handle*>(element.get());
  return h != nullptr ? h->id : "?";
}

}  // namespace pellum::sim
