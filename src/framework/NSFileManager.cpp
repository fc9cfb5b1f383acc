/*
 * Answers whether a path exists, through a manager object kept by the current process.
 */
#include "framework/NSFileManager.h"

#include <sys/stat.h>

#include "platform/Process.h"

namespace pellum {

std::shared_ptr<NSFileManager> NSFileManager::defaultManager() {
  return Process::current().sharedOrMake<NSFileManager>(
      [] { return std::make_shared<NSFileManager>(); });
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
  struct stat st;
  // stat follows links, so a link whose target is gone counts as missing.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace pellum
