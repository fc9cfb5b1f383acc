#pragma once

// A program's claim to be the only one of its kind in the user's session, held for as long as
// the object lives. It has two parts. On the X display, a selection named for the program and
// the screen, owned by a window of the claim's own connection, as a window manager claims a
// screen: two instances on one display meet there whichever session bus each is on. In the
// session, a well-known name on the session bus, held by the program's DBusNotifications
// without replacement (a second claimant is refused), or without a bus a lock file in
// $XDG_RUNTIME_DIR, held with flock. All of it goes with the process, however it ends, so a
// killed holder never blocks the next one.

#include <functional>
#include <memory>
#include <string>

#include "platform/linux/DBusNotifications.h"

namespace pellum::lnx {

class SessionClaim {
 public:
  enum class Outcome {
    claimed,  // this process holds the claim
    taken,    // another process holds it
    none,     // neither a bus nor a runtime folder: nothing can be claimed in the session
  };

  // Claims the selection <selectionPrefix><screen> on the display that DISPLAY names, then
  // busName on bus's session bus (nameTaken runs when another holds it on a bus that came back:
  // DBusNotifications::ownName), or else <runtime folder>/lockName. how says what was claimed or
  // is held by another, or why nothing could be claimed. A display that cannot be opened is
  // left to whoever opens it next to report.
  static std::unique_ptr<SessionClaim> claim(const std::string& selectionPrefix,
                                             DBusNotifications& bus, const std::string& busName,
                                             std::function<void()> nameTaken,
                                             const std::string& lockName, Outcome* outcome,
                                             std::string* how);
  ~SessionClaim();
  SessionClaim(const SessionClaim&) = delete;
  SessionClaim& operator=(const SessionClaim&) = delete;

 private:
  struct OnDisplay;
  SessionClaim() = default;
  std::unique_ptr<OnDisplay> display_;
  int lockFd_ = -1;
};

}  // namespace pellum::lnx
