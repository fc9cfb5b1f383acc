#pragma once

// The process's connection to the X server, shared by every X11 backend of the process.
//
// Events are read on the GLib main loop: a source watches the connection, so events that the
// server sends while the process sleeps wake it, and every event read is handed to the
// registered handlers. The source runs ahead of the run loop's timers: when the server has
// sent something by the time the loop wakes for a timer, the events are handled first, and
// the timer's code sees the state they bring. An idle process therefore reads nothing and makes
// no system call for X at its wake-ups.
//
// The server going away is fatal: the process logs one line and exits with status 1, at once,
// whether it notices on the watch or in the middle of a request. Only the handler set with
// setConnectionLostHandler() runs before it goes.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Services.h"

// Xlib's own header is kept out: its macros (Bool, None, Status) break the platform's headers.
struct _XDisplay;
typedef struct _XDisplay Display;
union _XEvent;
typedef union _XEvent XEvent;

namespace pellum::lnx {

class X11Session {
 public:
  // Opens the display that DISPLAY names. On failure writes one line to standard error, naming
  // the display, and answers null. log receives the line about a lost connection and X errors
  // that no trap expects; without one they go to standard error.
  static std::unique_ptr<X11Session> open(const std::string& program, LogService* log);
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  Display* display() const { return display_; }
  unsigned long root() const;  // the default screen's root window
  const std::string& displayName() const { return displayName_; }
  // The major opcode of XInput, which this session speaks at version 2.2 (raw events reach us
  // even while another client grabs the device).
  int xiOpcode() const { return xiOpcode_; }

  // A handler sees every event read, in order. The XInput2 cookie of a generic event has its
  // data fetched while the handlers run.
  using EventHandler = std::function<void(XEvent&)>;
  int addEventHandler(EventHandler handler);
  void removeEventHandler(int handle);

  // Runs once when the connection is lost, on the main thread, just before the process exits:
  // for what must still be said to other processes. It must not use this session.
  void setConnectionLostHandler(std::function<void()> handler) {
    connectionLost_ = std::move(handler);
  }

  // Reads whatever the server has sent, without blocking, and hands out every event.
  void processPendingEvents();
  // Hands out the events that Xlib has already read (while it waited for some reply), without
  // a system call.
  void processQueuedEvents();
  // A round trip, then processPendingEvents(): every event that the server generated before
  // the call has been handled when it returns.
  void sync();

  // The GLib source and Xlib's error handlers, defined with the session.
  struct Internals;

 private:
  X11Session(Display* display, std::string name, std::string program, LogService* log);
  void handleEvents(int mode);

  Display* display_;
  std::string displayName_;
  std::string program_;
  LogService* log_;
  int xiOpcode_ = 0;
  void* source_ = nullptr;  // the GLib source watching the connection
  std::vector<std::pair<int, EventHandler>> handlers_;
  std::function<void()> connectionLost_;
  int nextHandle_ = 1;
  unsigned long flushedBefore_ = 0;  // requests below this serial have been sent
  bool dispatching_ = false;
};

// Catches the X errors of the requests made while it lives, instead of logging them: for
// requests that may fail in the ordinary course, such as asking about a device that has just
// been unplugged.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(X11Session& session);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits for the server's answers to every request so far; the first error's code, or 0.
  int errorCode();

 private:
  friend struct X11Session::Internals;
  Display* display_;
  unsigned long firstSerial_;  // errors of earlier requests belong to no trap
  X11ErrorTrap* outer_;
  int code_ = 0;
};

}  // namespace pellum::lnx
