#pragma once

// A program's claim to be the only one of its kind in the user's session, held for as long as
// the object lives. The claim is a well-known name on the session bus; without a bus it is a
// lock file in $XDG_RUNTIME_DIR, held with flock. Either goes with the process, however it ends,
// so a killed holder never blocks the next one.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace pellum::lnx {

class SessionClaim {
 public:
  enum class Outcome {
    claimed,  // this process holds the claim
    taken,    // another process holds it
    none,     // neither a bus nor a runtime folder: nothing can be claimed
  };

  // Claims busName (DO_NOT_QUEUE) on the session bus, or else <runtime folder>/lockName. how
  // says which, or why nothing could be claimed.
  static std::unique_ptr<SessionClaim> claim(const std::string& busName,
                                             const std::string& lockName, Outcome* outcome,
                                             std::string* how);
  ~SessionClaim();
  SessionClaim(const SessionClaim&) = delete;
  SessionClaim& operator=(const SessionClaim&) = delete;

 private:
  SessionClaim() = default;
  GDBusConnection* connection_ = nullptr;
  int lockFd_ = -1;
};

}  // namespace pellum::lnx
