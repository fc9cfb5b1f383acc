/*
 * Maps a bundle folder to its parts by joining fixed subfolder names to one stored path, so an
 * instance can stand for a folder that lacks them. The questions that touch the disk answer with
 * none, null or an empty dictionary when something is missing. The main bundle lives in a slot of
 * the current Process, so each process has its own.
 */
#include "platform/NSBundle.h"

#include <filesystem>
#include <system_error>

#include "platform/Process.h"

namespace pellum {

namespace fs = std::filesystem;

// Works on the text of the path alone: /opt/X.app/Contents/MacOS/X gives /opt/X.app, while
// /usr/bin/x gives /usr/bin.
std::string NSBundle::bundlePathForExecutable(const std::string& executablePath) {
  fs::path exe(executablePath);
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents") {
    return contents.parent_path().string();
  }
  return macos.string();
}

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
  return Process::current().sharedOrMake<NSBundle>([] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return std::make_shared<NSBundle>(bundlePathForExecutable(ec ? "." : exe.string()));
  });
}

// Replaces the slot that mainBundle() reads; code that already holds the earlier bundle keeps that
// one.
void NSBundle::setMainBundlePath(const std::string& path) {
  Process::current().setShared(std::make_shared<NSBundle>(path));
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return nullptr;
  return std::make_shared<NSBundle>(path);
}

std::string NSBundle::resourcePath() const { return path_ + "/Contents/Resources"; }

std::string NSBundle::executablePath() const {
  // Without a usable CFBundleExecutable the folder's own name serves, less its extension:
  // /opt/X.app gives X.
  auto name = objectForInfoDictionaryKey("CFBundleExecutable").stringValue();
  return path_ + "/Contents/MacOS/" + (name ? *name : fs::path(path_).stem().string());
}

std::optional<std::string> NSBundle::pathForResourceOfType(const std::string& name,
                                                           const std::string& type) const {
  // A name that reaches outside the resources is not a resource.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  if (type.find('/') != std::string::npos) return std::nullopt;
  std::string path = resourcePath() + "/" + name + (type.empty() ? "" : "." + type);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

const PlistValue& NSBundle::infoDictionary() const {
  // A failed read is cached as an empty dictionary too, so a file written later is not picked up
  // by this instance.
  if (!info_) {
    auto value = plist::readFile(path_ + "/Contents/Info.plist");
    info_ = value && value->asDictionary() ? *value : PlistValue(PlistValue::Dictionary{});
  }
  return *info_;
}

const PlistValue& NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
  return infoDictionary().objectForKey(key);
}

std::string NSBundle::bundleIdentifier() const {
  auto id = objectForInfoDictionaryKey("CFBundleIdentifier").stringValue();
  return id ? *id : std::string();
}

std::string NSBundle::description() const { return "NSBundle <" + path_ + ">"; }

}  // namespace pellum
