#include "framework/NSControl.h"

#include "framework/ClassRegistry.h"
#include "framework/NSButton.h"
#include "framework/NSMatrix.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSProgressIndicator.h"
#include "framework/NSTableView.h"

namespace pellum {

void NSView::setFrame(const NSRect& frame) {
  frame_ = frame;
  if (postsFrameChanged_) {
    NSNotificationCenter::defaultCenter()->postNotificationNameObject(
        NSViewFrameDidChangeNotification, shared_from_this());
  }
}

void NSView::addSubview(const std::shared_ptr<NSView>& view) {
  subviews_.push_back(view);
  view->superview_ = this;
  view->setWindow(window_);
}

void NSView::setWindow(NSWindow* window) {
  window_ = window;
  for (auto& v : subviews_) v->setWindow(window);
}

int NSView::addTrackingRectOwnerUserDataAssumeInside(const NSRect& rect, NSObject*, void*, bool) {
  static int nextTag = 0;
  int tag = ++nextTag;
  trackingRects_[tag] = rect;
  return tag;
}

void NSView::removeTrackingRect(int tag) {
  trackingRects_.erase(tag);
}

void NSView::setPeer(std::shared_ptr<Peer> peer) {
  peer_ = std::move(peer);
  syncPeer();
}

void NSView::mouseEntered(NSEvent*) {}
void NSView::mouseExited(NSEvent*) {}

void NSView::setNeedsDisplay(bool needs) {
  needsDisplay_ = needs;
  if (needs) ++displayRequests_;
  syncPeer();
}

bool NSControl::sendActionTo(const std::string& action, NSObject* target) {
  if (action.empty() || target == nullptr) return false;
  return ClassRegistry::sendAction(action, *target, this);
}

bool NSControl::acceptsUserInput() const {
  // A sheet is modal to its window: nothing else in that window takes a click.
  return enabled_ && (window() == nullptr || window()->attachedSheet() == nullptr);
}

std::string NSControl::stringValue() const {
  auto s = value_.stringValue();
  return s ? *s : std::string();
}

NSWindow::NSWindow() = default;

void NSWindow::setContentView(const std::shared_ptr<NSView>& view) {
  if (contentView_) contentView_->setWindow(nullptr);
  contentView_ = view;
  if (view) view->setWindow(this);
  syncPeer();
}

void NSWindow::orderOut(NSObject*) {
  visible_ = false;
  syncPeer();
}

// The peer also brings a window that is visible already to the front.
void NSWindow::makeKeyAndOrderFront(NSObject*) {
  visible_ = true;
  syncPeer();
}

namespace {
bool setFrameFrom(NSView& view, const PlistValue& v) {
  const PlistValue::Array* a = v.asArray();
  if (a == nullptr || a->size() != 4) return false;
  view.setFrame(NSMakeRect((*a)[0].floatValue(), (*a)[1].floatValue(), (*a)[2].floatValue(),
                           (*a)[3].floatValue()));
  return true;
}
}  // namespace

void registerControlClasses() {
  ClassBuilder<NSView>("NSView", "NSObject")
      .property("frame", [](NSObject& self, const PlistValue& v) {
        return setFrameFrom(static_cast<NSView&>(self), v);
      });
  ClassBuilder<NSControl>("NSControl", "NSView")
      .property("enabled",
                [](NSObject& self, const PlistValue& v) {
                  static_cast<NSControl&>(self).setEnabled(v.boolValue());
                  return true;
                })
      .property("objectValue", [](NSObject& self, const PlistValue& v) {
        static_cast<NSControl&>(self).setObjectValue(v);
        return true;
      });
  ClassBuilder<NSTextField>("NSTextField", "NSControl")
      .property("bordered",
                [](NSObject& self, const PlistValue& v) {
                  static_cast<NSTextField&>(self).setBordered(v.boolValue());
                  return true;
                })
      .property("editable", [](NSObject& self, const PlistValue& v) {
        static_cast<NSTextField&>(self).setEditable(v.boolValue());
        return true;
      });
  ClassBuilder<NSSlider>("NSSlider", "NSControl")
      .property("minValue",
                [](NSObject& self, const PlistValue& v) {
                  static_cast<NSSlider&>(self).setMinValue(v.doubleValue());
                  return true;
                })
      .property("maxValue",
                [](NSObject& self, const PlistValue& v) {
                  static_cast<NSSlider&>(self).setMaxValue(v.doubleValue());
                  return true;
                })
      .property("increment", [](NSObject& self, const PlistValue& v) {
        static_cast<NSSlider&>(self).setIncrement(v.doubleValue());
        return true;
      });
  ClassBuilder<NSTableView>("NSTableView", "NSControl");
  ClassBuilder<NSWindow>("NSWindow", "NSObject")
      .outlet("contentView", &NSWindow::setContentViewOutlet)
      .property("title", [](NSObject& self, const PlistValue& v) {
        if (!v.asString()) return false;
        static_cast<NSWindow&>(self).setTitle(*v.asString());
        return true;
      });
  NSButton::registerClass();
  NSProgressIndicator::registerClass();
  NSMatrix::registerClass();
}

}  // namespace pellum
