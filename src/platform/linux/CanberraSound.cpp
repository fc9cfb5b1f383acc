#include "platform/linux/CanberraSound.h"

#include <canberra.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace pellum::lnx {

namespace {
// What ALSA says about a device it cannot open, line after line at every try.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// ALSA's library, which libcanberra's ALSA driver uses, writes its errors straight to standard
// error: on a machine without a sound device, several lines at every click. Our one line says
// it; ALSA's are dropped. It is looked up, not linked, as only the driver needs the library.
void quietenAlsa() {
  void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
  if (alsa == nullptr) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  auto setHandler = reinterpret_cast<int (*)(Handler)>(dlsym(alsa, "snd_lib_error_set_handler"));
  if (setHandler != nullptr) setHandler(&ignoreAlsaError);
  // Kept loaded, so that the handler stays set for the driver.
}
}  // namespace

CanberraSound::CanberraSound(LogService* log, const std::string& applicationId,
                             std::string soundDevices)
    : log_(log), soundDevices_(std::move(soundDevices)) {
  quietenAlsa();
  int error = ca_context_create(&context_);
  if (error != CA_SUCCESS) {
    context_ = nullptr;
    reportOnce(error, "");
    return;
  }
  ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Pellum", CA_PROP_APPLICATION_ID,
                          applicationId.c_str(), nullptr);
  // Without a server this fails; play() tries again, so a server started later is found.
  ca_context_open(context_);
}

CanberraSound::~CanberraSound() {
  if (context_ == nullptr) return;
  if (!played_) {
    ca_context_destroy(context_);
    return;
  }
  // ca_context_destroy unloads the driver while the detached thread of a sound that has just
  // finished may still be on its way out through the driver's code, which then crashes the
  // process. A context that has played is kept for the rest of the process instead.
  static auto* kept = new std::vector<ca_context*>;  // never destroyed: still reachable at exit
  kept->push_back(context_);
}

bool CanberraSound::play(const std::string& path) {
  if (context_ == nullptr || path.empty()) return false;
  int error = ca_context_play(context_, 0, CA_PROP_MEDIA_FILENAME, path.c_str(), CA_PROP_MEDIA_ROLE,
                              "event", nullptr);
  if (error != CA_SUCCESS) {
    reportOnce(error, path);
    return false;
  }
  played_ = true;
  // Should sounds fail again later, that is worth a line again.
  reported_ = false;
  return true;
}

bool CanberraSound::noSoundOutput() const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(soundDevices_, ec)) {
    // ALSA's playback devices are pcmC<card>D<device>p.
    std::string name = entry.path().filename().string();
    if (name.rfind("pcm", 0) == 0 && name.back() == 'p') return false;
  }
  // A sound server (PulseAudio, or PipeWire's stand-in for it) may play where ALSA sees none.
  if (std::getenv("PULSE_SERVER") != nullptr) return false;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime == nullptr ||
         !std::filesystem::exists(std::filesystem::path(runtime) / "pulse" / "native", ec);
}

void CanberraSound::reportOnce(int error, const std::string& path) {
  if (reported_) return;
  reported_ = true;
  std::string line;
  if (!path.empty() && access(path.c_str(), R_OK) != 0) {
    line = "cannot play sounds: cannot read " + path;
  } else if (noSoundOutput()) {
    line = "cannot play sounds: there is no sound device";
  } else {
    line = std::string("cannot play sounds: ") + ca_strerror(error);
  }
  if (log_ != nullptr) log_->log(line);
}

}  // namespace pellum::lnx
