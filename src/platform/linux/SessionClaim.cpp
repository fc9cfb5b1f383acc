#include "platform/linux/SessionClaim.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/BusSocketStream.h"

namespace pellum::lnx {

namespace {
// What the bus answers to RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint kCallSeconds = 5;
// What is sent to the name is thrown away at most this often, in one go; at most kDrainReads
// reads of 64 KiB at a time. A turn that found kFloodBytes or more (a good part of what the
// bus's socket buffer holds) is followed by the next one sooner.
constexpr guint kDrainMilliseconds = 50;
constexpr guint kFloodDrainMilliseconds = 2;
constexpr int kDrainReads = 16;
constexpr size_t kFloodBytes = 16 * 1024;
// The share of a core that throwing away may take, and what it may spend at once beyond it;
// held back by it for kHandOverSeconds, the name moves to a new connection.
constexpr double kDrainShare = 0.035;
constexpr double kDrainBurstSeconds = 0.02;
constexpr double kHandOverSeconds = 0.25;
// RequestName's flags: ALLOW_REPLACEMENT (1), so that a connection of our own can take the
// name over; REPLACE_EXISTING (2), only for that; DO_NOT_QUEUE (4), so that a second program
// does not wait for the first one to end.
constexpr guint32 kClaimFlags = 1 | 4;
constexpr guint32 kHandOverFlags = 1 | 2 | 4;

double clockSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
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
  std::string busName;
  // The drain's budget: CPU seconds it may still spend, brought up with the clock.
  double tokens = kDrainBurstSeconds;
  double lastRefill = 0;
  double floodedSince = 0;  // since when each turn has been held back by the budget; 0: none
  bool handingOver = false;
  // What a handover's thread finds when it is done: this object, or null once it is gone.
  std::shared_ptr<OnBus*> self = std::make_shared<OnBus*>(this);

  ~OnBus() {
    *self = nullptr;
    if (watch != 0) g_source_remove(watch);
    if (stream != nullptr) g_object_unref(stream);
  }

  // Answers the bus's answer to RequestName; none with why when it could not be asked.
  static std::optional<guint32> request(const std::string& busName, std::unique_ptr<OnBus>* held,
                                        std::string* why) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    auto bus = std::make_unique<OnBus>();
    bus->busName = busName;
    if (address != nullptr) {
      bus->stream = g_dbus_address_get_stream_sync(address, nullptr, nullptr, &error);
      g_free(address);
    }
    if (bus->stream == nullptr) {
      *why = error != nullptr ? error->message : "no session bus";
      if (error != nullptr) g_error_free(error);
      return std::nullopt;
    }
    std::optional<guint32> answer = bus->ask(kClaimFlags, why);
    if (answer && (*answer == kPrimaryOwner || *answer == kAlreadyOwner)) bus->listen();
    if (answer) *held = std::move(bus);
    return answer;
  }

  std::optional<guint32> ask(guint32 flags, std::string* why) {
    GError* error = nullptr;
    auto failed = [&](const char* what) {
      *why = std::string(what) + (error != nullptr ? std::string(": ") + error->message : "");
      if (error != nullptr) g_error_free(error);
      return std::nullopt;
    };
    if (!authenticateExternal(stream, int(kCallSeconds), why)) return std::nullopt;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    g_socket_set_timeout(socket, kCallSeconds);
    GInputStream* in = g_io_stream_get_input_stream(stream);
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    GDBusMessage* hello = g_dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
    g_dbus_message_set_serial(hello, kHelloSerial);
    GDBusMessage* claim = g_dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName");
    g_dbus_message_set_body(claim, g_variant_new("(su)", busName.c_str(), flags));
    g_dbus_message_set_serial(claim, kRequestSerial);
    bool sent = true;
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

  // Throws away what has come, then waits before looking again, so that a flood costs one turn
  // per pause instead of one per message: kDrainMilliseconds after a turn that found little,
  // kFloodDrainMilliseconds after one that found a flood's worth, so that the reading keeps up
  // with what the bus sends, as long as the budget lasts. Past it, the turns wait for the
  // budget, and what the bus holds for the name meanwhile is let go of by handing the name to
  // a new connection of ours.
  static gboolean drain(gint, GIOCondition, gpointer data) {
    auto* bus = static_cast<OnBus*>(data);
    static char sink[64 * 1024];
    double started = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    size_t taken = 0;
    for (int i = 0; i < kDrainReads; ++i) {
      ssize_t n = ::read(bus->fd, sink, sizeof sink);
      if (n > 0) {
        taken += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      // The bus went away, and the name with it; the program's own connections report it.
      bus->watch = 0;
      return G_SOURCE_REMOVE;
    }
    double now = clockSeconds(CLOCK_MONOTONIC);
    if (bus->lastRefill == 0) bus->lastRefill = now;
    bus->tokens =
        std::min(kDrainBurstSeconds, bus->tokens + (now - bus->lastRefill) * kDrainShare -
                                         (clockSeconds(CLOCK_THREAD_CPUTIME_ID) - started));
    bus->lastRefill = now;
    double wait =
        taken >= kFloodBytes ? kFloodDrainMilliseconds / 1000.0 : kDrainMilliseconds / 1000.0;
    if (bus->tokens < 0) {
      wait = std::max(wait, -bus->tokens / kDrainShare);
      if (bus->floodedSince == 0) bus->floodedSince = now;
      if (now - bus->floodedSince >= kHandOverSeconds && !bus->handingOver) bus->handOver();
    } else if (taken < kFloodBytes) {
      bus->floodedSince = 0;
    }
    bus->watch = g_timeout_add(guint(wait * 1000) + 1, &OnBus::resume, bus);
    return G_SOURCE_REMOVE;
  }
  static gboolean resume(gpointer data) {
    static_cast<OnBus*>(data)->listen();
    return G_SOURCE_REMOVE;
  }

  // Hands the name to a new connection, on a thread of its own, and then leaves the old one,
  // and with it whatever the bus still holds for it. Nobody but a sender of nonsense loses by
  // that: nothing meant for the name is ever read.
  void handOver() {
    handingOver = true;
    struct Job {
      std::weak_ptr<OnBus*> from;
      std::unique_ptr<OnBus> to;
      std::optional<guint32> answer;
    };
    auto* job = new Job{self, std::make_unique<OnBus>(), std::nullopt};
    job->to->busName = busName;
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
          auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
          auto from = job->from.lock();
          if (!from || *from == nullptr) return;
          OnBus& old = **from;
          old.handingOver = false;
          old.floodedSince = 0;
          if (!job->answer || *job->answer != kPrimaryOwner) return;
          std::swap(old.stream, job->to->stream);
          std::swap(old.fd, job->to->fd);
          if (old.watch != 0) g_source_remove(old.watch);
          old.watch = 0;
          old.listen();
        },
        nullptr);
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<Job*>(data); });
    g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
      auto* job = static_cast<Job*>(data);
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (address != nullptr) {
        job->to->stream = g_dbus_address_get_stream_sync(address, nullptr, nullptr, nullptr);
        g_free(address);
      }
      std::string why;
      if (job->to->stream != nullptr) job->answer = job->to->ask(kHandOverFlags, &why);
      g_task_return_boolean(task, TRUE);
    });
    g_object_unref(task);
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
