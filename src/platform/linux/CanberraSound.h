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
//
// libcanberra answers "File or data not found" also when the file is there and only a device is
// missing: the log line says which of the two it is. `soundDevices` is where the kernel lists
// the sound devices.
class CanberraSound {
 public:
  CanberraSound(LogService* log, const std::string& applicationId,
                std::string soundDevices = "/dev/snd");
  ~CanberraSound();
  CanberraSound(const CanberraSound&) = delete;
  CanberraSound& operator=(const CanberraSound&) = delete;

  bool play(const std::string& path);

 private:
  void reportOnce(int error, const std::string& path);
  // No playback device and no sound server's socket: nothing could play a sound here.
  bool noSoundOutput() const;

  LogService* log_;
  std::string soundDevices_;
  ca_context* context_ = nullptr;
  bool reported_ = false;
  bool played_ = false;  // a playback thread may have been started
};

}  // namespace pellum::lnx
