/*
 * Loads a bundle's Info.plist with the property list reader and looks up single keys, parsing the
 * file again for each lookup because nothing is kept.
 */
#include "pane/NSBundle_IntrospectiveAdditions.h"

#include "framework/NSLog.h"
#include "framework/NSPathUtilities.h"
#include "framework/PropertyList.h"

namespace pellum {

std::optional<PlistValue::Dictionary> NSBundle_IntrospectiveAdditions::infoDictionaryFromPlist(
    const NSBundle& bundle) {
  std::string path = stringByAppendingPathComponent(
      stringByAppendingPathComponent(bundle.bundlePath(), "Contents"), "Info.plist");
  NSLogDebug("info path is %s", path.c_str());
  auto value = plist::readFile(path);
  // A list whose root is, say, an array gives none just as a missing file does; the reader's error
  // text is not asked for.
  if (!value || value->asDictionary() == nullptr) return std::nullopt;
  return *value->asDictionary();
}

PlistValue NSBundle_IntrospectiveAdditions::infoplistValueForKey(const NSBundle& bundle,
                                                                 const std::string& key) {
  auto info = infoDictionaryFromPlist(bundle);
  if (!info) return PlistValue();
  auto found = info->find(key);
  return found == info->end() ? PlistValue() : found->second;
}

}  // namespace pellum
