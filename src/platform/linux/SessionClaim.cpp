/*
 * Claims the display first and the session second; the second step runs unless the first finds
 * another holder. A display that yields no claim does not stop it, and the session's result then
 * becomes the outcome. The returned object owns the X connection with its watch, and the lock
 * descriptor if one was needed, so dropping it gives these up. The GLib main context has to run
 * afterwards, because requests for the selection are answered from there.
 */
#include "platform/linux/SessionClaim.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace pellum::lnx {

namespace {
// How long the session bus may take to answer.
constexpr double kBusSeconds = 5.0;

xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.c_str()), nullptr);
  xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(reply);
  return found;
}

// A failed request reads the same as a selection without an owner.
xcb_window_t selectionOwner(xcb_connection_t* connection, xcb_atom_t selection) {
  xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, selection), nullptr);
  xcb_window_t owner = reply != nullptr ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
  free(reply);
  return owner;
}
}  // namespace

// The display's part: a connection of its own, whose window owns the selection while it lives.
struct SessionClaim::OnDisplay {
  xcb_connection_t* connection = nullptr;
  guint watch = 0;

  // The watch goes first: its callback holds a raw pointer to this object and uses the connection,
  // which xcb_disconnect frees.
  ~OnDisplay() {
    if (watch != 0) g_source_remove(watch);
    if (connection != nullptr) xcb_disconnect(connection);
  }

  // Answers whether this process now holds the selection; how names it.
  static Outcome claim(const std::string& prefix, std::unique_ptr<OnDisplay>* held,
                       std::string* how) {
    auto display = std::make_unique<OnDisplay>();
    int screenNumber = 0;
    // A refusing server's reason is printed on standard error while connecting; it is the
    // program's own connection, made next, that reports it, on one line.
    std::fflush(stderr);
    // Descriptor 2 belongs to the whole process, so other threads' output is dropped too until it
    // is put back.
    int saved = dup(STDERR_FILENO);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirected only when there is a saved copy to go back to; otherwise the message is let
    // through.
    if (saved >= 0 && quiet >= 0) dup2(quiet, STDERR_FILENO);
    display->connection = xcb_connect(nullptr, &screenNumber);
    if (saved >= 0) {
      dup2(saved, STDERR_FILENO);
      close(saved);
    }
    if (quiet >= 0) close(quiet);
    // xcb_connect answers with a connection object even when it fails, so the destructor still has
    // to disconnect it.
    if (xcb_connection_has_error(display->connection)) return Outcome::none;
    xcb_connection_t* c = display->connection;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // With DISPLAY ":0.1" screenNumber is 1: one step reaches the second screen, and the
    // selection's name ends in "1".
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return Outcome::none;
    xcb_window_t root = screens.data->root;
    std::string name = prefix + std::to_string(screenNumber);
    const char* shown = std::getenv("DISPLAY");
    *how = "the selection " + name + " of the X display " + (shown != nullptr ? shown : "");
    xcb_atom_t selection = atom(c, name);
    xcb_atom_t manager = atom(c, "MANAGER");
    if (selection == XCB_ATOM_NONE) return Outcome::none;
    xcb_window_t window = xcb_generate_id(c);
    // Never mapped: the window exists only to be the selection's owner.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // Looked at and taken under a grab, so that of two instances starting together exactly one
    // finds it free.
    xcb_grab_server(c);
    bool vacant = selectionOwner(c, selection) == XCB_WINDOW_NONE;
    if (vacant) xcb_set_selection_owner(c, window, selection, XCB_CURRENT_TIME);
    // Setting an owner has no reply, so asking again is what shows that it worked.
    bool ours = vacant && selectionOwner(c, selection) == window;
    xcb_ungrab_server(c);
    if (!ours) {
      xcb_flush(c);
      // Vacant but not ours means the taking failed, not that another holds it; none lets the
      // caller go on to the session's part.
      return vacant ? Outcome::none : Outcome::taken;
    }
    // Announced on the root window, as a new manager of a screen is.
    xcb_client_message_event_t announce{};
    announce.response_type = XCB_CLIENT_MESSAGE;
    announce.format = 32;
    announce.window = root;
    announce.type = manager;
    announce.data.data32[0] = XCB_CURRENT_TIME;
    announce.data.data32[1] = selection;
    announce.data.data32[2] = window;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&announce));
    xcb_flush(c);
    // The raw pointer stays good after the move below, which hands over ownership without moving
    // the object.
    display->watch = g_unix_fd_add(xcb_get_file_descriptor(c),
                                   static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   &OnDisplay::read, display.get());
    *held = std::move(display);
    return Outcome::claimed;
  }

  // Refuses every request for the selection's contents: it has none. A server gone leaves it
  // to the program's own connection to report.
  static gboolean read(gint, GIOCondition, gpointer data) {
    auto* display = static_cast<OnDisplay*>(data);
    xcb_connection_t* c = display->connection;
    // Drained to the end: xcb may already have read several events from the socket, and those left
    // in its queue would not wake the watch again.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The top bit marks an event sent by another client: 0x9e and 0x1e both count as a selection
      // request.
      if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
        xcb_selection_notify_event_t refusal{};
        refusal.response_type = XCB_SELECTION_NOTIFY;
        refusal.time = request->time;
        refusal.requestor = request->requestor;
        refusal.selection = request->selection;
        refusal.target = request->target;
        // No property means refused; without this answer the requestor would be left waiting.
        refusal.property = XCB_ATOM_NONE;
        xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&refusal));
      }
      free(event);
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c)) {
      // Cleared because returning G_SOURCE_REMOVE ends the source, and the destructor must not
      // remove it again.
      display->watch = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
};

std::unique_ptr<SessionClaim> SessionClaim::claim(const std::string& selectionPrefix,
                                                  DBusNotifications& bus,
                                                  const std::string& busName,
                                                  std::function<void()> nameTaken,
                                                  const std::string& lockName, Outcome* outcome,
                                                  std::string* how) {
  std::unique_ptr<SessionClaim> claim(new SessionClaim());
  if (OnDisplay::claim(selectionPrefix, &claim->display_, how) == Outcome::taken) {
    *outcome = Outcome::taken;
    return nullptr;
  }
  std::string noBus;
  switch (bus.ownName(busName, kBusSeconds, std::move(nameTaken), &noBus)) {
    case DBusNotifications::Claim::owned:
      *how = "the name " + busName + " on the session bus";
      *outcome = Outcome::claimed;
      return claim;
    case DBusNotifications::Claim::taken:
      *how = "the name " + busName + " on the session bus";
      *outcome = Outcome::taken;
      // Dropping the claim here also releases the selection won on the display.
      return nullptr;
    case DBusNotifications::Claim::noBus:
      break;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path would make the lock depend on the working directory, so it counts as no
  // folder.
  if (runtime == nullptr || runtime[0] != '/') {
    *how = "no session bus (" + noBus + ") and no XDG_RUNTIME_DIR";
    *outcome = Outcome::none;
    // Returned even with the outcome none, so that a selection already won stays held.
    return claim;
  }
  std::string path = std::string(runtime) + "/" + lockName;
  *how = "the lock file " + path;
  // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep it
  // locked after this process ends.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    *how += ": " + std::string(std::strerror(errno));
    *outcome = Outcome::none;
    return claim;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may change errno.
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      *outcome = Outcome::taken;
      return nullptr;
    }
    *how += ": " + std::string(std::strerror(error));
    *outcome = Outcome::none;
    return claim;
  }
  claim->lockFd_ = fd;
  *outcome = Outcome::claimed;
  return claim;
}

SessionClaim::~SessionClaim() {
  // Closing drops the lock but leaves the file: if it were deleted, two processes could lock
  // different files under one name.
  if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace pellum::lnx
