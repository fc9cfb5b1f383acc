#pragma once

// Watches who owns a well-known name on the session bus and, when its owner goes, delivers a
// distributed notification inside a process as if it had been posted: a program that holds a
// name for as long as it runs and is killed, or crashes, posts nothing as it goes, but its name
// goes with its connection. Only an owner that was seen goes: no owner at the start is not a
// loss, and neither is the name handed from one connection of its owner to another.
//
// The connection is private to this object and made asynchronously, so a slow or absent bus
// never holds up the main loop; without a bus nothing is ever delivered. Losing the bus later is
// not an owner going either.

#include <gio/gio.h>

#include <string>

#include "platform/linux/CallbackLink.h"

namespace pellum {
class Process;
}

namespace pellum::lnx {

class BusNameWatch {
 public:
  // Delivers notification in process, on its main loop, each time busName's owner goes.
  BusNameWatch(Process& process, std::string busName, std::string notification);
  ~BusNameWatch();
  BusNameWatch(const BusNameWatch&) = delete;
  BusNameWatch& operator=(const BusNameWatch&) = delete;

  // Whether the name has an owner, as the bus last said.
  bool owned() const { return owned_; }

 private:
  using Link = CallbackLink<BusNameWatch>;
  void connected(GDBusConnection* connection);
  void appeared();
  void vanished();

  Process& process_;
  std::string busName_;
  std::string notification_;
  Link* link_;  // what GLib's callbacks hold; outlives this object when they do
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint watch_ = 0;
  bool owned_ = false;
};

}  // namespace pellum::lnx
