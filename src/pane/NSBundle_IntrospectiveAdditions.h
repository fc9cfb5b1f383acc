#pragma once

#include <optional>
#include <string>

#include "framework/NSBundle.h"
#include "platform/PlistValue.h"

namespace pellum {

// Additions to the platform's bundles: the information property list read straight from disk
// on every call, so that a pane replaced while the host runs shows its new version.
struct NSBundle_IntrospectiveAdditions {
  // Contents/Info.plist under the bundle's path, logged as "info path is PATH"; none when it
  // cannot be read as a dictionary.
  static std::optional<PlistValue::Dictionary> infoDictionaryFromPlist(const NSBundle& bundle);
  // The value under key in that dictionary; none when the file or the key is missing.
  static PlistValue infoplistValueForKey(const NSBundle& bundle, const std::string& key);
};

}  // namespace pellum
