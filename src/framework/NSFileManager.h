#pragma once

#include <memory>
#include <string>

#include "framework/NSObject.h"

namespace pellum {

class NSFileManager : public NSObject {
 public:
  static std::shared_ptr<NSFileManager> defaultManager();
  // Whether anything (a file, a folder, a link's target) exists at path.
  bool fileExistsAtPath(const std::string& path) const;
};

}  // namespace pellum
