#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::sim {

// The simulated desktop's accessibility elements, as a transcript declares them, in global
// space (origin top-left, y down). An attribute that was not declared does not exist. Element
// references name an element by its ID, so one taken before a redeclaration reads the new one.
class AccessibilityTree : public AccessibilityService {
 public:
  // Adds an element after all others, or replaces the element of that ID where it stands in
  // the order. The element on top at a point is the last one in the order whose rectangle
  // (position and size, both needed) holds the point. A parent that names no element reads as
  // no value, so the element is then the top of its lineage.
  void declare(const std::string& id, std::optional<std::string> role = std::nullopt,
               std::optional<std::string> title = std::nullopt,
               std::optional<std::string> parent = std::nullopt,
               std::optional<NSPoint> position = std::nullopt,
               std::optional<NSSize> size = std::nullopt);
  // Assistive access, on at first. Off, every query fails.
  void setEnabled(bool on) { enabled_ = on; }
  bool isEnabled() const { return enabled_; }
  // What every hit test answers instead of looking, as when the application under the point
  // hangs (timedOut) or the registry is gone (failure); none to look again.
  void setHitTestAnswer(std::optional<Status> answer) { hitTestAnswer_ = answer; }
  // When a hit test asked with a reply answers, in seconds of the simulated clock after it was
  // asked: at once (0, the default), later, or never (none), as an application that is slow or
  // hangs would. It answers what the tree holds by then. With access off it answers at once.
  void setReplyDelay(std::optional<double> seconds) { replyDelay_ = seconds; }
  // A reference to a declared element, as a hit test would hand it out; null when unknown.
  AccessibilityHandle handleFor(const std::string& id) const;

  bool enabled() override { return enabled_; }
  Status elementAtPosition(NSPoint point, AccessibilityHandle* element) override;
  void elementAtPositionWithReply(NSPoint point, ElementReply reply) override;
  Status attributeNames(const AccessibilityHandle& element,
                        std::vector<std::string>* names) override;
  Status attributeValue(const AccessibilityHandle& element, const std::string& attribute,
                        Value* value) override;
  // The element's ID.
  std::string describe(const AccessibilityHandle& element) override;

 private:
  struct Element {
    std::string id;
    std::optional<std::string> role, title, parent;
    std::optional<NSPoint> position;
    std::optional<NSSize> size;
  };
  const Element* find(const AccessibilityHandle& handle) const;
  const Element* find(const std::string& id) const;

  std::vector<Element> elements_;  // in declaration order
  bool enabled_ = true;
  std::optional<Status> hitTestAnswer_;
  std::optional<double> replyDelay_ = 0.0;
  // Replies scheduled on a run loop check it, so that none runs once the tree is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pellum::sim
