#pragma once

// Views and controls. Without a toolkit peer they are headless: they keep their state, count
// their redraws and send their actions, which is all the agent's own controls ever do.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/NSObject.h"
#include "platform/Geometry.h"
#include "platform/PlistValue.h"

namespace pellum {

inline constexpr const char* NSViewFrameDidChangeNotification = "NSViewFrameDidChangeNotification";
// Posted on the default centre with the window that a sheet is shown on, or was shown on.
inline constexpr const char* NSWindowWillBeginSheetNotification =
    "NSWindowWillBeginSheetNotification";
inline constexpr const char* NSWindowDidEndSheetNotification = "NSWindowDidEndSheetNotification";

class NSWindow;
class NSEvent;

// A toolkit's widget that shows a view, control or window. The platform object keeps the state
// and behaviour and tells its peer after every change; the peer mirrors it, and calls back into
// the object on the user's input. Headless objects have none.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void sync() = 0;
};

class NSView : public NSObject {
 public:
  const NSRect& frame() const { return frame_; }
  // Posts NSViewFrameDidChangeNotification when postsFrameChangedNotifications is set.
  void setFrame(const NSRect& frame);
  NSRect bounds() const { return NSRect{{0, 0}, frame_.size}; }
  bool postsFrameChangedNotifications() const { return postsFrameChanged_; }
  void setPostsFrameChangedNotifications(bool posts) { postsFrameChanged_ = posts; }

  NSWindow* window() const { return window_; }
  NSView* superview() const { return superview_; }
  void addSubview(const std::shared_ptr<NSView>& view);
  const std::vector<std::shared_ptr<NSView>>& subviews() const { return subviews_; }

  // Tracking rectangles: the owner hears mouseEntered and mouseExited while the pointer crosses
  // the rectangle of a view that is in a window. Tags start at 1.
  int addTrackingRectOwnerUserDataAssumeInside(const NSRect& rect, NSObject* owner, void* userData,
                                               bool assumeInside);
  void removeTrackingRect(int tag);
  size_t trackingRectCount() const { return trackingRects_.size(); }

  virtual void mouseEntered(NSEvent* event);
  virtual void mouseExited(NSEvent* event);

  void setNeedsDisplay(bool needs);
  bool needsDisplay() const { return needsDisplay_; }
  // How many redraws were asked for, for tests.
  int displayRequests() const { return displayRequests_; }

  Peer* peer() const { return peer_.get(); }
  void setPeer(std::shared_ptr<Peer> peer);
  // Tells the peer, if any, that the state has changed.
  void syncPeer() {
    if (peer_) peer_->sync();
  }

 protected:
  friend class NSWindow;
  void setWindow(NSWindow* window);

 private:
  NSRect frame_{};
  bool postsFrameChanged_ = true;
  NSWindow* window_ = nullptr;
  NSView* superview_ = nullptr;
  std::vector<std::shared_ptr<NSView>> subviews_;
  std::map<int, NSRect> trackingRects_;
  bool needsDisplay_ = false;
  int displayRequests_ = 0;
  std::shared_ptr<Peer> peer_;
};

class NSControl : public NSView {
 public:
  NSObject* target() const { return target_; }
  void setTarget(NSObject* target) { target_ = target; }
  const std::string& action() const { return action_; }
  void setAction(std::string action) { action_ = std::move(action); }
  // Sends action to target with this control as sender; answers whether it was delivered.
  bool sendActionTo(const std::string& action, NSObject* target);

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled) {
    enabled_ = enabled;
    syncPeer();
  }

  const PlistValue& objectValue() const { return value_; }
  virtual void setObjectValue(const PlistValue& value) {
    value_ = value;
    syncPeer();
  }
  float floatValue() const { return value_.floatValue(); }
  double doubleValue() const { return value_.doubleValue(); }
  int intValue() const { return value_.intValue(); }
  std::string stringValue() const;
  void setFloatValue(float value) { setObjectValue(PlistValue(value)); }
  void setDoubleValue(double value) { setObjectValue(PlistValue(value)); }
  void setIntValue(int value) { setObjectValue(PlistValue(value)); }
  void setStringValue(const std::string& value) { setObjectValue(PlistValue(value)); }

  // Whether the user can work the control now: it is enabled, and no sheet covers its window.
  bool acceptsUserInput() const;

 private:
  NSObject* target_ = nullptr;
  std::string action_;
  bool enabled_ = true;
  PlistValue value_;
};

class NSTextField : public NSControl {
 public:
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered) { bordered_ = bordered; }
  bool isEditable() const { return editable_; }
  void setEditable(bool editable) {
    editable_ = editable;
    syncPeer();
  }

 private:
  bool bordered_ = false;
  bool editable_ = false;
};

class NSSlider : public NSControl {
 public:
  double minValue() const { return minValue_; }
  void setMinValue(double v) { minValue_ = v; }
  double maxValue() const { return maxValue_; }
  void setMaxValue(double v) { maxValue_ = v; }
  // The step of the user's moves; 0 for none.
  double increment() const { return increment_; }
  void setIncrement(double v) { increment_ = v; }

 private:
  double minValue_ = 0;
  double maxValue_ = 1;
  double increment_ = 0;
};

// A window; headless, it only holds its views. Only a window that lives in a shared_ptr can
// show or be a sheet, as a window holds the sheet attached to it.
class NSWindow : public NSObject {
 public:
  NSWindow();
  const std::shared_ptr<NSView>& contentView() const { return contentView_; }
  void setContentView(const std::shared_ptr<NSView>& view);
  void setContentViewOutlet(NSView* view) { setContentView(retain(view)); }
  bool isVisible() const { return visible_; }
  void orderOut(NSObject* sender);
  void makeKeyAndOrderFront(NSObject* sender);
  const std::string& title() const { return title_; }
  void setTitle(std::string title) {
    title_ = std::move(title);
    syncPeer();
  }

  Peer* peer() const { return peer_.get(); }
  void setPeer(std::shared_ptr<Peer> peer) {
    peer_ = std::move(peer);
    syncPeer();
  }
  void syncPeer() {
    if (peer_) peer_->sync();
  }

  // The sheet shown on this window, which the window keeps while it is attached; null when none.
  NSWindow* attachedSheet() const { return attachedSheet_.get(); }
  // The window this one is shown on as a sheet; null when it is not a sheet now.
  NSWindow* sheetParent() const { return sheetParent_.lock().get(); }

 private:
  friend class NSApplication;

  std::shared_ptr<NSView> contentView_;
  bool visible_ = false;
  std::string title_;
  std::shared_ptr<NSWindow> attachedSheet_;
  std::weak_ptr<NSWindow> sheetParent_;
  // What endSheet tells, for a sheet: the delegate and its selector.
  NSObject* sheetDelegate_ = nullptr;
  std::string sheetDidEndSelector_;
  std::shared_ptr<Peer> peer_;
};

// The pointer event handed to mouseEntered and mouseExited; also the pointer in screen space.
class NSEvent : public NSObject {
 public:
  void* userData() const { return userData_; }
  explicit NSEvent(void* userData = nullptr) : userData_(userData) {}

 private:
  void* userData_;
};

// Registers the controls' classes, their properties for interface files among them.
void registerControlClasses();

}  // namespace pellum
