#pragma once

namespace pellum {

// Registers every class that the pane's interface files and its Info.plist may name. Safe to
// call more than once.
void registerPaneClasses();

}  // namespace pellum
