#pragma once

// Where a bundle keeps its parts: X.app/Contents/{Info.plist,MacOS/,Resources/}, and the same
// for X.prefPane. The backends speak of bundles by these paths; reading a bundle's Info.plist
// is the framework's (NSBundle).

#include <string>

namespace pellum {

// The bundle folder that holds an executable at this path: the X.app whose Contents/MacOS holds
// it, or the executable's own folder when it lives outside a bundle.
std::string bundlePathForExecutable(const std::string& executablePath);

// The running program's bundle, by the same rule.
std::string bundlePathOfThisProgram();

}  // namespace pellum
