/*
 * Finds sounds in the main bundle and passes playback, menu bar flashes and hold progress to the
 * process's feedback service. Without that service, play() answers false and the other calls do
 * nothing.
 */
#include "framework/NSSound.h"

#include "framework/NSBundle.h"
#include "platform/Process.h"

namespace pellum {

std::shared_ptr<NSSound> NSSound::soundNamed(const std::string& name) {
  auto bundle = NSBundle::mainBundle();
  // The types are tried in this order and the first file found wins, so a wav hides an oga of the
  // same name.
  for (const char* type : {"wav", "oga", "ogg"}) {
    if (auto path = bundle->pathForResourceOfType(name, type)) {
      return std::make_shared<NSSound>(name, *path);
    }
  }
  return nullptr;
}

bool NSSound::play() {
  FeedbackService* f = Process::current().services().feedback;
  return f != nullptr && f->playSound(name_, path_);
}

void FlashMenuBar(int16_t) {
  if (FeedbackService* f = Process::current().services().feedback) f->flashMenuBar();
}

void ShowHoldProgress(Point pointer, float fraction) {
  if (FeedbackService* f = Process::current().services().feedback) {
    f->showHoldProgress(pointer, fraction);
  }
}

void HideHoldProgress() {
  if (FeedbackService* f = Process::current().services().feedback) f->hideHoldProgress();
}

}  // namespace pellum
