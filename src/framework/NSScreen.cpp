/*
 * Reads the screen list afresh from the current process's screen service on each call and converts
 * it to screen space. Both screens() and the point conversion take their height from the first
 * entry, so the service must list the primary screen first.
 */
#include "framework/NSScreen.h"

#include "framework/Events.h"
#include "platform/Process.h"

namespace pellum {

namespace {
float primaryHeight(const std::vector<ScreenInfo>& infos) {
  return infos.empty() ? 0.0f : infos.front().frame.size.height;
}
std::vector<ScreenInfo> screenInfos() {
  ScreenService* s = Process::current().services().screens;
  return s != nullptr ? s->screens() : std::vector<ScreenInfo>{};
}
}  // namespace

NSRect NSScreen::screenRectFromGlobal(const NSRect& global, float height) {
  return flippedRect(global, height);
}

std::vector<std::shared_ptr<NSScreen>> NSScreen::screens() {
  auto infos = screenInfos();
  float height = primaryHeight(infos);
  std::vector<std::shared_ptr<NSScreen>> result;
  for (const auto& info : infos) {
    result.push_back(std::make_shared<NSScreen>(screenRectFromGlobal(info.frame, height),
                                                screenRectFromGlobal(info.visibleFrame, height)));
  }
  return result;
}

// On a primary screen 1080 high, v = 0 gives y = 1079 and v = 1079 gives 0.
NSPoint NSScreen::screenPointFromGlobal(float h, float v) {
  return NSPoint{h, primaryHeight(screenInfos()) - 1.0f - v};
}

NSPoint NSEventMouseLocation() {
  Point p;
  GetGlobalMouse(&p);
  return NSScreen::screenPointFromGlobal(p.h, p.v);
}

}  // namespace pellum
