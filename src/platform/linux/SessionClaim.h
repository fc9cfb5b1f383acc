#pragma once

// A program's claim to be the only one of its kind in the user's session, held for as long as
// the object lives. It has two parts. On the X display, a selection named for the program and
// the screen, owned by a window of the claim's own connection, as a window manager claims a
// screen: two instances on one display meet there whichever session bus each is on. In the
// session, a well-known name on the session bus, or without a bus a lock file in
// $XDG_RUNTIME_DIR, held with flock. All of it goes with the process, however it ends, so a
// killed holder never blocks the next one.
//
// The bus name is held on a connection of the claim's own that reads nothing after the bus's
// answer: what anyone sends to the name is read off the socket and thrown away in bulk, never
// parsed, at most every 50 ms, and every 2 ms while a flood comes, so that the bus holds no more
// for it than the socket's buffer. The throwing away takes at most 3.5% of a core; a flood that
// outruns that for 250 ms makes the name go over to a new connection of the claim's own (the
// name is held with ALLOW_REPLACEMENT and taken over with REPLACE_EXISTING, in one step of the
// bus), and the old connection, with what the bus still held for it, is closed: the bus's memory
// for the name stays within what 250 ms of a flood brings. Nothing meant for the name is lost by
// that, since nothing is: method calls on the name get no answer. A program that asks for the
// name with REPLACE_EXISTING can take it; a second agent never asks so.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace pellum::lnx {

class SessionClaim {
 public:
  enum class Outcome {
    claimed,  // this process holds the claim
    taken,    // another process holds it
    none,     // neither a bus nor a runtime folder: nothing can be claimed in the session
  };

  // Claims the selection <selectionPrefix><screen> on the display that DISPLAY names, then
  // busName (DO_NOT_QUEUE) on the session bus, or else <runtime folder>/lockName. how says what
  // was claimed or is held by another, or why nothing could be claimed. A display that cannot be
  // opened is left to whoever opens it next to report.
  static std::unique_ptr<SessionClaim> claim(const std::string& selectionPrefix,
                                             const std::string& busName,
                                             const std::string& lockName, Outcome* outcome,
                                             std::string* how);
  ~SessionClaim();
  SessionClaim(const SessionClaim&) = delete;
  SessionClaim& operator=(const SessionClaim&) = delete;

 private:
  struct OnDisplay;
  struct OnBus;
  SessionClaim() = default;
  std::unique_ptr<OnDisplay> display_;
  std::unique_ptr<OnBus> bus_;
  int lockFd_ = -1;
};

}  // namespace pellum::lnx
