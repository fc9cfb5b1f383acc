#pragma once

#include <string>

#include "platform/Services.h"

struct ca_context;

namespace pellum::lnx {

// Plays sound files through libcanberra, which hands them to the sound server (or ALSA) and
// returns without waiting for the end.
//
// The context is made once, when the object is: connecting to the sound server may take a
// moment, and a click should not. Having no sound server is an ordinary state of a desktop:
// play() then answers false, and the first such failure is logged, once. The sound server lists
// the sounds under the application's identifier.
class CanberraSound {
 public:
  CanberraSound(LogService* log, const std::string& applicationId);
  ~CanberraSound();
  CanberraSound(const CanberraSound&) = delete;
  CanberraSound& operator=(const CanberraSound&) = delete;

  bool play(const std::string& path);

 private:
  void reportOnce(int error);

  LogService* log_;
  ca_context* context_ = nullptr;
  bool reported_ = false;
  bool played_ = false;  // a playback thread may have been started
};

}  // namespace pellum::lnx
