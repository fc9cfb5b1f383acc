#include "platform/sim/Workspace.h"

#include "platform/NSScreen.h"
#include "platform/sim/Desktop.h"

namespace pellum::sim {

Workspace::Workspace(Desktop& desktop) : desktop_(desktop) {}

void Workspace::addScreen(const NSRect& frame, const NSRect& visibleFrame) {
  screenSpace_.push_back({frame, visibleFrame});
}

void Workspace::setFrontmost(const std::string& name, const std::string& path) {
  frontName_ = name;
  frontPath_ = path;
}

std::vector<ScreenInfo> Workspace::screens() {
  std::vector<ScreenInfo> declared = screenSpace_;
  if (declared.empty()) {
    declared.push_back({NSMakeRect(0, 0, 1440, 900), NSMakeRect(0, 0, 1440, 878)});
  }
  // Screen space and global space mirror each other about the primary screen's height, so the
  // same conversion takes them back.
  float height = declared.front().frame.size.height;
  std::vector<ScreenInfo> global;
  for (const auto& s : declared) {
    global.push_back({NSScreen::screenRectFromGlobal(s.frame, height),
                      NSScreen::screenRectFromGlobal(s.visibleFrame, height)});
  }
  return global;
}

PlistValue::Dictionary Workspace::activeApplication() {
  PlistValue::Dictionary app;
  if (frontName_.empty()) return app;
  app["NSApplicationName"] = PlistValue(frontName_);
  if (!frontPath_.empty()) app["NSApplicationPath"] = PlistValue(frontPath_);
  return app;
}

bool Workspace::openFile(const std::string& path) {
  desktop_.record("open " + path);
  return openFileHandler_ ? openFileHandler_(path) : true;
}

void Workspace::flashMenuBar() {
  desktop_.record("flash");
}

bool Workspace::playSound(const std::string& name, const std::string&) {
  desktop_.record("sound " + name);
  return true;
}

bool Workspace::openAccessibilitySettings() {
  desktop_.record("script accessibility-settings");
  return true;
}

}  // namespace pellum::sim
