/*
 * Makes a program single in its session by holding a resource that the system gives to one holder
 * at a time. claim() tries the bus name first and turns to the lock file when there is no
 * connection or the request itself fails; a name that is already owned is a final answer and does
 * not lead to the file. The object returned owns either the connection or the descriptor, and its
 * destructor gives up the one it has.
 */
#include "platform/linux/SessionClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pellum::lnx {

namespace {
// What the bus answers to RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr gint kCallMilliseconds = 5000;

// Answers a connection the caller must unref, or null with the reason in why, which is otherwise
// left alone.
GDBusConnection* sessionBus(std::string* why) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* connection = nullptr;
  if (address != nullptr) {
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (connection == nullptr) {
    *why = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  // Losing the bus later must not end the program, as it would for GLib's shared connection.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}
}  // namespace

std::unique_ptr<SessionClaim> SessionClaim::claim(const std::string& busName,
                                                  const std::string& lockName, Outcome* outcome,
                                                  std::string* how) {
  std::unique_ptr<SessionClaim> claim(new SessionClaim());
  std::string noBus;
  if (GDBusConnection* connection = sessionBus(&noBus)) {
    GError* error = nullptr;
    // DO_NOT_QUEUE (4): a second program must not wait for the first one to end.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", busName.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallMilliseconds, nullptr, &error);
    if (reply != nullptr) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      *how = "the name " + busName + " on the session bus";
      // An owner elsewhere gives 3 (exists), which falls to taken below.
      if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
        // The reference moves into the claim, so it is not dropped here as on the other paths.
        claim->connection_ = connection;
        *outcome = Outcome::claimed;
        return claim;
      }
      g_object_unref(connection);
      *outcome = Outcome::taken;
      return nullptr;
    }
    noBus = error->message;
    g_error_free(error);
    g_object_unref(connection);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    *how = "no session bus (" + noBus + ") and no XDG_RUNTIME_DIR";
    *outcome = Outcome::none;
    return nullptr;
  }
  std::string path = std::string(runtime) + "/" + lockName;
  *how = "the lock file " + path;
  // A flock lasts while any copy of the descriptor is open, so O_CLOEXEC keeps a program executed
  // from here from holding the claim on; O_NOFOLLOW makes a symbolic link under that name fail the
  // open, which ends in none.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    *how += ": " + std::string(std::strerror(errno));
    *outcome = Outcome::none;
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as close() may change errno.
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      *outcome = Outcome::taken;
    } else {
      *how += ": " + std::string(std::strerror(error));
      *outcome = Outcome::none;
    }
    return nullptr;
  }
  claim->lockFd_ = fd;
  *outcome = Outcome::claimed;
  return claim;
}

SessionClaim::~SessionClaim() {
  if (connection_ != nullptr) g_object_unref(connection_);
  // Closing drops the lock; the file itself stays for the next holder.
  if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace pellum::lnx
