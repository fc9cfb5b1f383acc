#pragma once

#include <memory>
#include <string>

#include "framework/NSObject.h"
#include "platform/Geometry.h"

namespace pellum {

// A sound resource of the main bundle.
class NSSound : public NSObject {
 public:
  NSSound(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

  // The main bundle's sound resource NAME (NAME.wav or NAME.oga in its resources), or null.
  // Names that could reach outside the resources find nothing.
  static std::shared_ptr<NSSound> soundNamed(const std::string& name);

  // Starts playing without waiting for the end; answers whether it started.
  bool play();
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string path_;
};

// Inverts the top panel area; a second call restores it.
void FlashMenuBar(int16_t menuID);

// How far a held press has come: a ring beside the pointer, at (h, v) of global space, filled
// to fraction (0 empty, 1 full). The first call shows it; later ones move and refill it.
void ShowHoldProgress(Point pointer, float fraction);
// Takes the ring away; nothing when none is shown.
void HideHoldProgress();

}  // namespace pellum
