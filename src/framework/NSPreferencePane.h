#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/NSObject.h"

namespace pellum {

class NSBundle;
class NSView;
class NSWindow;

// A preference pane: a plug-in bundle whose principal class derives from this one. Its main
// interface file (NSMainNibFile of the bundle) is loaded with the pane as owner; the content
// view of the window it connects to the pane's "window" outlet becomes the main view, which the
// preferences host shows in a window of its own. The host calls the selection hooks.
class NSPreferencePane : public NSObject {
 public:
  // initWithBundle:
  void initWithBundle(std::shared_ptr<NSBundle> bundle) { bundle_ = std::move(bundle); }
  const std::shared_ptr<NSBundle>& bundle() const { return bundle_; }

  // Loads the main interface file once and calls mainViewDidLoad; answers the main view, or
  // null (with a log line) when the file is missing or bad, or connects no window with a view.
  NSView* loadMainView();
  NSView* mainView() const { return mainView_.get(); }
  void setMainView(std::shared_ptr<NSView> view) { mainView_ = std::move(view); }

  virtual void mainViewDidLoad() {}
  virtual void willSelect() {}
  virtual void didSelect() {}
  virtual void willUnselect() {}
  virtual void didUnselect() {}

  void setWindowOutlet(NSWindow* window) { window_ = window; }

  static void registerClass();

 private:
  std::shared_ptr<NSBundle> bundle_;
  std::shared_ptr<NSView> mainView_;
  NSWindow* window_ = nullptr;
  // The interface file's objects, which the pane keeps for as long as it lives.
  std::vector<id> topLevel_;
};

}  // namespace pellum
