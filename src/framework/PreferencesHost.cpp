/*
 * Turns a bundle on disk into a pane in a window and then drives its selection. Each loading step
 * needs the one before: the bundle names a class, the registry makes the object, and the object
 * gets its bundle before its main view loads. The host is made last, so a failure returns null
 * with nothing half built.
 */
#include "framework/PreferencesHost.h"

#include "framework/ClassRegistry.h"
#include "framework/NSBundle.h"
#include "framework/NSPreferencePane.h"
#include "framework/NSWindow.h"

namespace pellum {

std::shared_ptr<PreferencesHost> PreferencesHost::hostPaneAtPath(const std::string& path,
                                                                 std::string* error) {
  auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  auto bundle = NSBundle::bundleWithPath(path);
  if (!bundle) return fail(path + ": no such bundle");
  auto principal = bundle->objectForInfoDictionaryKey("NSPrincipalClass").stringValue();
  if (!principal) return fail(path + ": no NSPrincipalClass in its Info.plist");
  const ClassInfo* info = ClassRegistry::find(*principal);
  if (info == nullptr || !info->make) return fail(path + ": unknown class \"" + *principal + "\"");
  auto pane = std::dynamic_pointer_cast<NSPreferencePane>(info->make());
  if (!pane) return fail(path + ": \"" + *principal + "\" is not a preference pane");
  pane->initWithBundle(bundle);
  if (pane->loadMainView() == nullptr) return fail(path + ": the pane's main view did not load");

  auto host = std::make_shared<PreferencesHost>();
  host->pane_ = std::move(pane);
  host->window_ = std::make_shared<NSWindow>();
  auto name = bundle->objectForInfoDictionaryKey("CFBundleName").stringValue();
  // The class name serves as the title when CFBundleName gives no string.
  host->window_->setTitle(name ? *name : *principal);
  host->window_->setContentView(retain(host->pane_->mainView()));
  return host;
}

void PreferencesHost::select() {
  if (selected_) return;
  // Set before the pane is called, so a select made from inside willSelect returns at once.
  selected_ = true;
  pane_->willSelect();
  window_->makeKeyAndOrderFront(this);
  pane_->didSelect();
}

void PreferencesHost::unselect() {
  if (!selected_) return;
  selected_ = false;
  pane_->willUnselect();
  pane_->didUnselect();
}

}  // namespace pellum
