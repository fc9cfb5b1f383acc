#include "platform/linux/CanberraSound.h"

#include <canberra.h>

#include <vector>

namespace pellum::lnx {

CanberraSound::CanberraSound(LogService* log) : log_(log) {
  int error = ca_context_create(&context_);
  if (error != CA_SUCCESS) {
    context_ = nullptr;
    reportOnce(error);
    return;
  }
  ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Pellum", CA_PROP_APPLICATION_ID,
                          "com.vantorel.pellum", nullptr);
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
    reportOnce(error);
    return false;
  }
  played_ = true;
  return true;
}

void CanberraSound::reportOnce(int error) {
  if (reported_) return;
  reported_ = true;
  std::string line = std::string("cannot play sounds: ") + ca_strerror(error);
  if (log_ != nullptr) log_->log(line);
}

}  // namespace pellum::lnx
