/*
 * Loads a pane's interface file and takes the main view out of the window that file supplies. The
 * loader reaches the pane through the "window" outlet registered below, so registration has to
 * come before loading.
 */
#include "framework/NSPreferencePane.h"

#include "framework/ClassBuilder.h"
#include "framework/NSBundle.h"
#include "framework/NSLog.h"
#include "framework/NSNib.h"
#include "framework/NSView.h"
#include "framework/NSWindow.h"
#include "framework/NibError.h"

namespace pellum {

NSView* NSPreferencePane::loadMainView() {
  // A view already loaded or set with setMainView is answered as it is, without a second
  // mainViewDidLoad.
  if (mainView_) return mainView_.get();
  if (!bundle_) return nullptr;
  auto name = bundle_->objectForInfoDictionaryKey("NSMainNibFile").stringValue();
  if (!name) {
    NSLog("%s has no main interface file", bundle_->description().c_str());
    return nullptr;
  }
  try {
    NSNib nib(*name, *bundle_);
    if (!nib.instantiateNibWithOwnerTopLevelObjects(this, &topLevel_)) return nullptr;
  } catch (const NibError& e) {
    NSLog("%s", e.what());
    return nullptr;
  }
  if (window_ == nullptr || !window_->contentView()) {
    NSLog("%s connects no window with a view to its pane", name->c_str());
    return nullptr;
  }
  // The host shows the view in its own window; the file's window only carried it.
  mainView_ = window_->contentView();
  // The pane takes its own reference first, so the view survives when the window lets go of it.
  window_->setContentView(nullptr);
  mainViewDidLoad();
  return mainView_.get();
}

void NSPreferencePane::registerClass() {
  ClassBuilder<NSPreferencePane>("NSPreferencePane", "NSObject")
      .outlet("window", &NSPreferencePane::setWindowOutlet);
}

}  // namespace pellum
