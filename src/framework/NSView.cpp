/*
 * Keeps a tree of views and hands the window pointer down it, so a view and its descendants share
 * one window. Display requests and a new peer end in syncPeer(), which does nothing for a headless
 * view; frame changes go out as a notification instead.
 */
#include "framework/NSView.h"

#include "framework/ClassBuilder.h"
#include "framework/NSEvent.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSWindow.h"

namespace pellum {

void NSView::setFrame(const NSRect& frame) {
  frame_ = frame;
  // The new frame is already stored, so an observer that reads frame() sees it. Setting an equal
  // frame posts too.
  if (postsFrameChanged_) {
    NSNotificationCenter::defaultCenter()->postNotificationNameObject(
        NSViewFrameDidChangeNotification, shared_from_this());
  }
}

void NSView::addSubview(const std::shared_ptr<NSView>& view) {
  subviews_.push_back(view);
  view->superview_ = this;
  // For a subtree built before its root is in a window this passes null; the real pointer follows
  // when setWindow() reaches the root.
  view->setWindow(window_);
}

void NSView::setWindow(NSWindow* window) {
  window_ = window;
  for (auto& v : subviews_) v->setWindow(window);
}

int NSView::addTrackingRectOwnerUserDataAssumeInside(const NSRect& rect, NSObject*, void*, bool) {
  // The counter is shared by all views: after one view gets tag 1, the next rectangle gets 2, even
  // on another view.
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

namespace {
bool setFrameFrom(NSView& view, const PlistValue& v) {
  const PlistValue::Array* a = v.asArray();
  if (a == nullptr || a->size() != 4) return false;
  view.setFrame(NSMakeRect((*a)[0].floatValue(), (*a)[1].floatValue(), (*a)[2].floatValue(),
                           (*a)[3].floatValue()));
  return true;
}
}  // namespace

void NSView::registerClass() {
  ClassBuilder<NSView>("NSView", "NSObject")
      .property("frame", [](NSObject& self, const PlistValue& v) {
        return setFrameFrom(static_cast<NSView&>(self), v);
      });
}

}  // namespace pellum
