#pragma once

#include <functional>
#include <optional>
#include <string>

// GLib's types, kept out of the header.
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace pellum::lnx {

// Follows whether this process's login session is the one in front (fast user switching),
// from logind on the system bus: the session of this process (GetSessionByPID, or the
// caller's "auto" session when the process belongs to none) and its `Active` property.
//
// Everything is asynchronous on the GLib main context, with bounded calls, so a slow or
// missing logind never holds up the caller. Where there is no system bus or no logind,
// nothing is ever reported.
class LogindSession {
 public:
  using Handler = std::function<void(bool active)>;
  // changed receives each change of the session's state. A session that is already in the
  // background when it is first read is reported too; one in front is the state the caller
  // assumes.
  explicit LogindSession(Handler changed);
  ~LogindSession();
  LogindSession(const LogindSession&) = delete;
  LogindSession& operator=(const LogindSession&) = delete;

  // The session's object path once logind has named it; empty before and without logind.
  const std::string& sessionPath() const { return sessionPath_; }
  // The session's state as last read; none until it has been read.
  std::optional<bool> active() const { return active_; }

 private:
  struct Callbacks;
  void askForSession(bool byPid);
  void readActive();
  void update(bool active);

  Handler changed_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned subscription_ = 0;
  std::string sessionPath_;
  std::optional<bool> active_;
};

}  // namespace pellum::lnx
