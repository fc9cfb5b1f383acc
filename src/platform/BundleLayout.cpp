#include "platform/BundleLayout.h"

#include <filesystem>
#include <system_error>

namespace pellum {

namespace fs = std::filesystem;

std::string bundlePathForExecutable(const std::string& executablePath) {
  fs::path exe(executablePath);
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents") {
    return contents.parent_path().string();
  }
  return macos.string();
}

std::string bundlePathOfThisProgram() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return bundlePathForExecutable(ec ? "." : exe.string());
}

}  // namespace pellum
