#pragma once

#include <memory>
#include <string>

#include "framework/NSObject.h"
#include "framework/NSView.h"
#include "framework/Peer.h"

namespace pellum {

// Posted on the default centre with the window that a sheet is shown on, or was shown on.
inline constexpr const char* NSWindowWillBeginSheetNotification =
    "NSWindowWillBeginSheetNotification";
inline constexpr const char* NSWindowDidEndSheetNotification = "NSWindowDidEndSheetNotification";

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

  static void registerClass();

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

}  // namespace pellum
