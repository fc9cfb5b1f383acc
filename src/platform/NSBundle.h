#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/NSObject.h"
#include "platform/PlistValue.h"

namespace pellum {

// A directory laid out as X.app/Contents/{Info.plist,MacOS/,Resources/} (or X.prefPane/...).
class NSBundle : public NSObject {
 public:
  // The bundle of the running program: the X.app whose Contents/MacOS holds the executable, or
  // the executable's folder when it lives outside a bundle.
  static std::shared_ptr<NSBundle> mainBundle();
  // Makes path the current process's main bundle (the simulated desktop starts programs so).
  static void setMainBundlePath(const std::string& path);
  // The bundle at path, or null when there is no directory there.
  static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);
  // The bundle folder that holds an executable at path, by the layout above.
  static std::string bundlePathForExecutable(const std::string& executablePath);

  explicit NSBundle(std::string path) : path_(std::move(path)) {}

  const std::string& bundlePath() const { return path_; }
  std::string resourcePath() const;
  std::string executablePath() const;
  // Resources/name.type when it exists, else none.
  std::optional<std::string> pathForResourceOfType(const std::string& name,
                                                   const std::string& type) const;
  // Contents/Info.plist, read once; an empty dictionary when it is missing or unreadable.
  const PlistValue& infoDictionary() const;
  const PlistValue& objectForInfoDictionaryKey(const std::string& key) const;
  std::string bundleIdentifier() const;
  std::string description() const override;

 private:
  std::string path_;
  mutable std::optional<PlistValue> info_;
};

}  // namespace pellum
