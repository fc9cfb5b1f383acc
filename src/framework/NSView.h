#pragma once

// Views. Without a toolkit peer they are headless: they keep their state and count their
// redraws, which is all the agent's own views ever do.

#include <map>
#include <memory>
#include <vector>

#include "framework/NSObject.h"
#include "framework/Peer.h"
#include "platform/Geometry.h"

namespace pellum {

inline constexpr const char* NSViewFrameDidChangeNotification = "NSViewFrameDidChangeNotification";

class NSWindow;
class NSEvent;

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

  static void registerClass();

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

}  // namespace pellum
