/*
 * Answers questions about the screens and the frontmost application from values set beforehand,
 * and turns effects such as sounds or opened files into lines in the desktop's record. The ring
 * also keeps its last pointer and quarter, so that only changes between calls are recorded.
 */
#include "platform/sim/Workspace.h"

#include <algorithm>
#include <cmath>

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
  // Works on a copy, so the default screen never becomes a declared one. With it the height is
  // 900, and a visible area 878 high from the bottom comes out starting at row 22.
  std::vector<ScreenInfo> declared = screenSpace_;
  if (declared.empty()) {
    declared.push_back({NSMakeRect(0, 0, 1440, 900), NSMakeRect(0, 0, 1440, 878)});
  }
  // Screen space and global space mirror each other about the primary screen's height, so the
  // same conversion takes them back.
  float height = declared.front().frame.size.height;
  std::vector<ScreenInfo> global;
  for (const auto& s : declared) {
    global.push_back({flippedRect(s.frame, height), flippedRect(s.visibleFrame, height)});
  }
  return global;
}

PlistValue::Dictionary Workspace::activeApplication() {
  // Counted before the check for a name, so a read that finds no application counts too.
  ++activeApplicationReads_;
  PlistValue::Dictionary app;
  if (frontName_.empty()) return app;
  app["NSApplicationName"] = PlistValue(frontName_);
  if (!frontPath_.empty()) app["NSApplicationPath"] = PlistValue(frontPath_);
  return app;
}

bool Workspace::openFile(const std::string& path, const std::string&) {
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

void Workspace::showHoldProgress(Point pointer, float fraction) {
  // Clamped first, so the quarter stays within 0 to 4: a fraction of 0.6 gives 2, recorded as 0.5,
  // and only a full 1 gives 4.
  int quarter = static_cast<int>(std::floor(std::clamp(fraction, 0.0f, 1.0f) * 4.0f));
  auto at = [&](const char* what) {
    return std::string("ring ") + what + " " + std::to_string(pointer.h) + " " +
           std::to_string(pointer.v);
  };
  if (!ring_) {
    desktop_.record(at("show"));
    // A new ring starts at quarter 0, so a first call with 0.1 records the show and no fill.
    ring_ = Ring{pointer, 0};
  } else if (!(ring_->pointer == pointer)) {
    desktop_.record(at("move"));
    ring_->pointer = pointer;
  }
  if (quarter != ring_->quarter) {
    desktop_.record("ring fill " + formatNumber(quarter / 4.0));
    ring_->quarter = quarter;
  }
}

void Workspace::hideHoldProgress() {
  if (!ring_) return;
  desktop_.record("ring hide");
  ring_.reset();
}

bool Workspace::openAccessibilitySettings() {
  desktop_.record("script accessibility-settings");
  return true;
}

}  // namespace pellum::sim
