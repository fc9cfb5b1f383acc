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
#include <optional>
#include <string>

namespace pellum::lnx {

namespace {
// What the bus answers to RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint kCallSeconds = 5;
// What is sent to the name is thrown away at most this often, in one go.
constexpr guint kDrainMilliseconds = 50;
constexpr guint32 kHelloSerial = 1, kRequestSerial = 2;

xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.c_str()), nullptr);
  xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(reply);
  return found;
}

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
    int saved = dup(STDERR_FILENO);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && quiet >= 0) dup2(quiet, STDERR_FILENO);
    display->connection = xcb_connect(nullptr, &screenNumber);
    if (saved >= 0) {
      dup2(saved, STDERR_FILENO);
      close(saved);
    }
    if (quiet >= 0) close(quiet);
    if (xcb_connection_has_error(display->connection)) return Outcome::none;
    xcb_connection_t* c = display->connection;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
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
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // Looked at and taken under a grab, so that of two instances starting together exactly one
    // finds it free.
    xcb_grab_server(c);
    bool vacant = selectionOwner(c, selection) == XCB_WINDOW_NONE;
    if (vacant) xcb_set_selection_owner(c, window, selection, XCB_CURRENT_TIME);
    bool ours = vacant && selectionOwner(c, selection) == window;
    xcb_ungrab_server(c);
    if (!ours) {
      xcb_flush(c);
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
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
        xcb_selection_notify_event_t refusal{};
        refusal.response_type = XCB_SELECTION_NOTIFY;
        refusal.time = request->time;
        refusal.requestor = request->requestor;
        refusal.selection = request->selection;
        refusal.target = request->target;
        refusal.property = XCB_ATOM_NONE;
        xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&refusal));
      }
      free(event);
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c)) {
      display->watch = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
};

// The bus's part: the name, on a connection that this object speaks to itself.
struct SessionClaim::OnBus {
  GIOStream* stream = nullptr;
  int fd = -1;
  guint watch = 0;

  ~OnBus() {
    if (watch != 0) g_source_remove(watch);
    if (stream != nullptr) g_object_unref(stream);
  }

  // Answers the bus's answer to RequestName; none with why when it could not be asked.
  static std::optional<guint32> request(const std::string& busName, std::unique_ptr<OnBus>* held,
                                        std::string* why) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    auto bus = std::make_unique<OnBus>();
    if (address != nullptr) {
      bus->stream = g_dbus_address_get_stream_sync(address, nullptr, nullptr, &error);
      g_free(address);
    }
    if (bus->stream == nullptr) {
      *why = error != nullptr ? error->message : "no session bus";
      if (error != nullptr) g_error_free(error);
      return std::nullopt;
    }
    std::optional<guint32> answer = bus->ask(busName, why);
    if (answer && (*answer == kPrimaryOwner || *answer == kAlreadyOwner)) bus->listen();
    if (answer) *held = std::move(bus);
    return answer;
  }

  std::optional<guint32> ask(const std::string& busName, std::string* why) {
    if (!G_IS_SOCKET_CONNECTION(stream)) {
      *why = "the session bus is not on a socket";
      return std::nullopt;
    }
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    g_socket_set_blocking(socket, TRUE);
    g_socket_set_timeout(socket, kCallSeconds);
    GInputStream* in = g_io_stream_get_input_stream(stream);
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    GError* error = nullptr;
    auto failed = [&](const char* what) {
      *why = std::string(what) + (error != nullptr ? std::string(": ") + error->message : "");
      if (error != nullptr) g_error_free(error);
      return std::nullopt;
    };
    // The EXTERNAL mechanism: the bus takes who we are from the socket; the identity sent is
    // the user id's digits in hex.
    std::string uid = std::to_string(getuid()), hex;
    for (unsigned char digit : uid) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", digit);
      hex += pair;
    }
    std::string greeting = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    if (!g_output_stream_write_all(out, greeting.data(), greeting.size(), nullptr, nullptr,
                                   &error)) {
      return failed("cannot speak to the session bus");
    }
    std::string line;
    char c = 0;
    while (line.size() < 512 &&
           !(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)) {
      gsize got = 0;
      if (!g_input_stream_read_all(in, &c, 1, &got, nullptr, &error) || got != 1)
        return failed("the session bus did not answer");
      line += c;
    }
    if (line.rfind("OK ", 0) != 0) return failed("the session bus refused this user");
    const std::string begin = "BEGIN\r\n";
    GDBusMessage* hello = g_dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
    g_dbus_message_set_serial(hello, kHelloSerial);
    // DO_NOT_QUEUE (4): a second program must not wait for the first one to end.
    GDBusMessage* claim = g_dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName");
    g_dbus_message_set_body(claim, g_variant_new("(su)", busName.c_str(), 4u));
    g_dbus_message_set_serial(claim, kRequestSerial);
    bool sent =
        g_output_stream_write_all(out, begin.data(), begin.size(), nullptr, nullptr, &error);
    for (GDBusMessage* message : {hello, claim}) {
      gsize size = 0;
      guchar* blob =
          sent ? g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error)
               : nullptr;
      sent =
          blob != nullptr && g_output_stream_write_all(out, blob, size, nullptr, nullptr, &error);
      g_free(blob);
      g_object_unref(message);
    }
    if (!sent) return failed("cannot speak to the session bus");
    // What comes before the answer (the answer to Hello, NameAcquired) is read and passed over.
    for (;;) {
      guchar header[16];
      gsize got = 0;
      if (!g_input_stream_read_all(in, header, sizeof header, &got, nullptr, &error) ||
          got != sizeof header) {
        return failed("the session bus did not answer");
      }
      gssize size = g_dbus_message_bytes_needed(header, sizeof header, &error);
      if (size < gssize(sizeof header)) return failed("the session bus answered nonsense");
      std::string blob(reinterpret_cast<char*>(header), sizeof header);
      blob.resize(size_t(size));
      if (!g_input_stream_read_all(in, blob.data() + sizeof header, blob.size() - sizeof header,
                                   &got, nullptr, &error) ||
          got != blob.size() - sizeof header) {
        return failed("the session bus did not answer");
      }
      GDBusMessage* message =
          g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(blob.data()), blob.size(),
                                       G_DBUS_CAPABILITY_FLAGS_NONE, &error);
      if (message == nullptr) return failed("the session bus answered nonsense");
      guint32 replyTo = g_dbus_message_get_reply_serial(message);
      GDBusMessageType type = g_dbus_message_get_message_type(message);
      std::optional<guint32> answer;
      bool refused = false;
      if (type == G_DBUS_MESSAGE_TYPE_ERROR &&
          (replyTo == kHelloSerial || replyTo == kRequestSerial)) {
        refused = true;
        *why = std::string("the session bus refused: ") +
               (g_dbus_message_get_error_name(message) != nullptr
                    ? g_dbus_message_get_error_name(message)
                    : "?");
      } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && replyTo == kRequestSerial) {
        GVariant* body = g_dbus_message_get_body(message);
        if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
          guint32 value = 0;
          g_variant_get(body, "(u)", &value);
          answer = value;
        } else {
          refused = true;
          *why = "the session bus answered nonsense";
        }
      }
      g_object_unref(message);
      if (refused) return std::nullopt;
      if (answer) {
        g_socket_set_blocking(socket, FALSE);
        fd = g_socket_get_fd(socket);
        return answer;
      }
    }
  }

  void listen() {
    watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          &OnBus::drain, this);
  }

  // Throws away what has come, then waits kDrainMilliseconds before looking again, so that a
  // flood costs one turn per pause instead of one per message.
  static gboolean drain(gint, GIOCondition, gpointer data) {
    auto* bus = static_cast<OnBus*>(data);
    static char sink[64 * 1024];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::read(bus->fd, sink, sizeof sink);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      // The bus went away, and the name with it; the program's own connections report it.
      bus->watch = 0;
      return G_SOURCE_REMOVE;
    }
    bus->watch = g_timeout_add(kDrainMilliseconds, &OnBus::resume, bus);
    return G_SOURCE_REMOVE;
  }
  static gboolean resume(gpointer data) {
    static_cast<OnBus*>(data)->listen();
    return G_SOURCE_REMOVE;
  }
};

std::unique_ptr<SessionClaim> SessionClaim::claim(const std::string& selectionPrefix,
                                                  const std::string& busName,
                                                  const std::string& lockName, Outcome* outcome,
                                                  std::string* how) {
  std::unique_ptr<SessionClaim> claim(new SessionClaim());
  if (OnDisplay::claim(selectionPrefix, &claim->display_, how) == Outcome::taken) {
    *outcome = Outcome::taken;
    return nullptr;
  }
  std::string noBus;
  if (auto answer = OnBus::request(busName, &claim->bus_, &noBus)) {
    *how = "the name " + busName + " on the session bus";
    if (*answer == kPrimaryOwner || *answer == kAlreadyOwner) {
      *outcome = Outcome::claimed;
      return claim;
    }
    *outcome = Outcome::taken;
    return nullptr;
  }
  claim->bus_.reset();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    *how = "no session bus (" + noBus + ") and no XDG_RUNTIME_DIR";
    *outcome = Outcome::none;
    return claim;
  }
  std::string path = std::string(runtime) + "/" + lockName;
  *how = "the lock file " + path;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    *how += ": " + std::string(std::strerror(errno));
    *outcome = Outcome::none;
    return claim;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
  if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace pellum::lnx
