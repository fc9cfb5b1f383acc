#pragma once

// The socket to the session bus, as a stream that GDBus reads, for a connection that anyone on
// the bus may flood with messages sent to it. GDBus reads a message in two reads, each a turn of
// its worker's loop, and parses all of it: some ten microseconds a message, a core under a
// flood that follows the connection to each new name. This stream reads the socket in bulk
// instead, looks at no more of each message than its fixed header and header fields, and drops
// there what other clients sent to this connection itself (anything with a destination but the
// answers to its calls and the bus's own messages), telling its owner how many it dropped; GDBus
// sees only broadcasts, which the bus routed through the connection's rules, and answers.
//
// The reading itself stays within a share of a core (kShare, with a burst of kBurst): a turn
// that would overspend it waits, and what the bus has not handed over meanwhile it holds.
// Whoever floods the connection faster than that fills the bus's queue for it, which only a
// move to another connection empties (DBusNotifications does that).
//
// The bus is authenticated here (EXTERNAL, as GDBus would), without passing file descriptors.

#include <gio/gio.h>

#include <functional>
#include <string>

namespace pellum::lnx {

struct BusSocketStream {
  // The share of a core that reading may take, and what it may spend at once beyond it.
  static constexpr double kShare = 0.03;
  static constexpr double kBurstSeconds = 0.02;

  // Called on GDBus's worker thread with how many messages the stream dropped in one read.
  using Dropped = std::function<void(int count)>;

  // Connects to the bus at address and authenticates, on a thread of its own; done then runs on
  // the calling thread's main context with a stream for g_dbus_connection_new (without
  // G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT: that is done), or null and why. cancellable
  // may be null.
  static void open(const std::string& address, Dropped dropped, GCancellable* cancellable,
                   std::function<void(GIOStream* stream, GError* error)> done);

  // A connection for calls to the bus and to other clients, made through such a stream,
  // waiting (authentication and Hello, each answer within seconds). A flood sent to it (every
  // read for kShedSeconds drops 16 messages or more) ends it, and with it what the bus still
  // held for it: whoever uses the connection makes a new one when it finds it closed. Null and
  // why on failure.
  static GDBusConnection* connectSync(const std::string& address, int seconds, GError** error);
  static constexpr double kShedSeconds = 0.25;
};

// Passes over the bus's EXTERNAL authentication on a connected stream, blocking, at most
// seconds for each answer; false and why when the bus refuses or does not answer.
bool authenticateExternal(GIOStream* stream, int seconds, std::string* why);

}  // namespace pellum::lnx
