/*
 * Holds a window's content view, visibility and title, and syncs the peer after each change so
 * that it reads the new state.
 */
#include "framework/NSWindow.h"

#include "framework/ClassBuilder.h"

namespace pellum {

NSWindow::NSWindow() = default;

void NSWindow::setContentView(const std::shared_ptr<NSView>& view) {
  // Detaching comes first, so that setting the same view again leaves it with this window and not
  // with null.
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

void NSWindow::registerClass() {
  ClassBuilder<NSWindow>("NSWindow", "NSObject")
      .outlet("contentView", &NSWindow::setContentViewOutlet)
      .property("title", [](NSObject& self, const PlistValue& v) {
        // A value that is not a string is refused and the old title stays.
        if (!v.asString()) return false;
        static_cast<NSWindow&>(self).setTitle(*v.asString());
        return true;
      });
}

}  // namespace pellum
