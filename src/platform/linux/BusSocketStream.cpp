#include "platform/linux/BusSocketStream.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace pellum::lnx {

namespace {

constexpr size_t kReadBytes = 256 * 1024;
constexpr double kBatchSeconds = 0.002;
// A read that drops this many messages is part of a flood.
constexpr int kFloodDropped = 16;
// A message longer than this is no message of ours, and no answer to one: its bytes are passed
// over as they come, never kept.
constexpr size_t kLongestKept = 64 * 1024;
constexpr guint8 kMethodReturn = 2, kError = 3;
constexpr guint8 kDestinationField = 6, kSenderField = 7;

double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

guint32 word(const guint8* p, bool big) {
  return big ? (guint32(p[0]) << 24 | guint32(p[1]) << 16 | guint32(p[2]) << 8 | p[3])
             : (guint32(p[3]) << 24 | guint32(p[2]) << 16 | guint32(p[1]) << 8 | p[0]);
}

size_t aligned(size_t at, size_t to) {
  return (at + to - 1) / to * to;
}

// What the fixed header and the header fields of a message tell, from its first bytes.
struct Header {
  size_t length = 0;  // of the whole message
  bool kept = true;
};

// Answers false while fewer bytes than the fixed header and its fields have come.
bool readHeader(const guint8* p, size_t have, Header* header) {
  if (have < 16) return false;
  bool big = p[0] == 'B';
  guint32 body = word(p + 4, big), fields = word(p + 12, big);
  size_t end = 16 + size_t(fields);
  header->length = aligned(end, 8) + body;
  guint8 type = p[1];
  if (type == kMethodReturn || type == kError) return true;
  if (header->length > kLongestKept) {
    header->kept = false;
    return true;
  }
  if (have < end) return false;
  // The fields: (byte code, variant) structures, each at a multiple of 8.
  bool toSomeone = false, fromTheBus = false;
  for (size_t at = 16; at + 3 <= end;) {
    guint8 code = p[at];
    size_t signatureLength = p[at + 1];
    size_t value = at + 2 + signatureLength + 1;
    if (value > end || signatureLength != 1) break;
    char kind = char(p[at + 2]);
    size_t next = value;
    if (kind == 's' || kind == 'o') {
      value = aligned(value, 4);
      if (value + 4 > end) break;
      guint32 length = word(p + value, big);
      if (code == kDestinationField) toSomeone = true;
      if (code == kSenderField && length == 20 &&
          std::memcmp(p + value + 4, "org.freedesktop.DBus", 20) == 0) {
        fromTheBus = true;
      }
      next = value + 4 + length + 1;
    } else if (kind == 'g') {
      next = value + 1 + p[value] + 1;
    } else if (kind == 'u') {
      next = aligned(value, 4) + 4;
    } else {
      break;
    }
    at = aligned(next, 8);
  }
  header->kept = !toSomeone || fromTheBus;
  return true;
}

}  // namespace

// The budget of every stream of the process, so that a stream made anew (a connection moved
// from a flood) gets no fresh burst: what their reading and sorting cost, in the CPU time of
// the thread that does it, against a share of the time that passes.
struct Budget {
  std::mutex mutex;
  double tokens = BusSocketStream::kBurstSeconds;
  double lastRefill = 0;
  // Answers how long reading must wait, 0 when it may go on.
  double wait(double now) {
    std::lock_guard<std::mutex> lock(mutex);
    if (lastRefill == 0) lastRefill = now;
    tokens = std::min(BusSocketStream::kBurstSeconds,
                      tokens + (now - lastRefill) * BusSocketStream::kShare);
    lastRefill = now;
    return tokens < 0 ? -tokens / BusSocketStream::kShare : 0;
  }
  void spend(double seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    tokens -= seconds;
  }
};
Budget gBudget;

// The input side: a pollable stream over the socket, which GDBus's worker reads.
struct FilterState {
  GSocket* socket = nullptr;
  BusSocketStream::Dropped dropped;
  std::vector<guint8> raw;  // read, not yet taken apart: its first rawSize bytes
  size_t rawSize = 0;
  std::vector<guint8> kept;  // whole messages for GDBus
  size_t keptAt = 0;
  size_t skipping = 0;  // bytes still to pass over, of a message too long to keep
  double pausedUntil = 0;
  bool closed = false;
  // For a connection that ends rather than move: since when every read has been a flood's.
  bool shedsWhenBehind = false;
  double behindSince = 0;
};

}  // namespace pellum::lnx

extern "C" {
struct PellumBusInput {
  GInputStream parent;
  pellum::lnx::FilterState* state;
};
struct PellumBusInputClass {
  GInputStreamClass parent;
};
// The output side: the socket, written as GDBus would, but not as a socket's own stream, which
// GDBus would take for a part of a socket connection.
struct PellumBusOutput {
  GOutputStream parent;
  GSocket* socket;
};
struct PellumBusOutputClass {
  GOutputStreamClass parent;
};
}

namespace {

using pellum::lnx::BusSocketStream;
using pellum::lnx::FilterState;
using pellum::lnx::Header;

void pellum_bus_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(PellumBusInput, pellum_bus_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              pellum_bus_input_pollable_init))

FilterState& stateOf(gpointer stream) {
  return *reinterpret_cast<PellumBusInput*>(stream)->state;
}

// Takes what was read apart: whole messages to keep, the rest dropped and counted. Answers how
// many it dropped.
int sort(FilterState& s) {
  size_t at = 0;
  int dropped = 0;
  while (at < s.rawSize) {
    if (s.skipping > 0) {
      size_t n = std::min(s.skipping, s.rawSize - at);
      s.skipping -= n;
      at += n;
      continue;
    }
    Header header;
    if (!pellum::lnx::readHeader(s.raw.data() + at, s.rawSize - at, &header)) break;
    if (!header.kept) {
      ++dropped;
      s.skipping = header.length;
      continue;
    }
    if (s.rawSize - at < header.length) {
      // A message kept is read whole, however long.
      if (s.raw.size() < header.length) s.raw.resize(header.length);
      break;
    }
    s.kept.insert(s.kept.end(), s.raw.begin() + long(at), s.raw.begin() + long(at + header.length));
    at += header.length;
  }
  std::memmove(s.raw.data(), s.raw.data() + at, s.rawSize - at);
  s.rawSize -= at;
  if (dropped > 0 && s.dropped) s.dropped(dropped);
  return dropped;
}

// Reads what the socket has, within the budget: answers how many bytes are ready for GDBus, or
// -1 with error set (WOULD_BLOCK while there are none yet). What the reads and the sorting cost
// the thread counts against the budget.
gssize fill(FilterState& s, GCancellable* cancellable, GError** error) {
  while (s.keptAt == s.kept.size()) {
    s.kept.clear();
    s.keptAt = 0;
    double now = pellum::lnx::seconds(CLOCK_MONOTONIC);
    double wait = pellum::lnx::gBudget.wait(now);
    // Flooded for kShedSeconds: ended at once, so that the bus lets go of what it holds for it;
    // GDBus takes it as the bus's end and closes the connection.
    if (s.behindSince != 0 && now - s.behindSince >= BusSocketStream::kShedSeconds) {
      if (!s.closed) g_socket_close(s.socket, nullptr);
      s.closed = true;
      return 0;
    }
    if (s.pausedUntil > now || wait > 0) {
      s.pausedUntil = std::max(s.pausedUntil, now + wait);
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "paused");
      return -1;
    }
    s.pausedUntil = 0;
    double started = pellum::lnx::seconds(CLOCK_THREAD_CPUTIME_ID);
    if (s.raw.size() < s.rawSize + pellum::lnx::kReadBytes)
      s.raw.resize(s.rawSize + pellum::lnx::kReadBytes);
    gssize n =
        g_socket_receive_with_blocking(s.socket, reinterpret_cast<gchar*>(s.raw.data() + s.rawSize),
                                       s.raw.size() - s.rawSize, FALSE, cancellable, error);
    if (n == 0) return 0;  // the bus closed it
    if (n < 0) return -1;
    s.rawSize += size_t(n);
    // What others send this connection is read in batches: a flood of it costs a read every
    // kBatchSeconds, not one for each message as it comes.
    int dropped = sort(s);
    if (dropped > 0 && s.kept.empty()) s.pausedUntil = now + pellum::lnx::kBatchSeconds;
    // Flooded while every read drops a flood's worth.
    if (!s.shedsWhenBehind || dropped < pellum::lnx::kFloodDropped) {
      s.behindSince = 0;
    } else if (s.behindSince == 0) {
      s.behindSince = now;
    }
    pellum::lnx::gBudget.spend(pellum::lnx::seconds(CLOCK_THREAD_CPUTIME_ID) - started);
  }
  return gssize(s.kept.size() - s.keptAt);
}

gssize readNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  FilterState& s = stateOf(stream);
  gssize ready = fill(s, nullptr, error);
  if (ready <= 0) return ready;
  size_t n = std::min(count, size_t(ready));
  std::memcpy(buffer, s.kept.data() + s.keptAt, n);
  s.keptAt += n;
  return gssize(n);
}

gboolean isReadable(GPollableInputStream* stream) {
  FilterState& s = stateOf(stream);
  if (s.keptAt < s.kept.size()) return TRUE;
  if (s.pausedUntil > pellum::lnx::seconds(CLOCK_MONOTONIC)) return FALSE;
  return g_socket_condition_check(s.socket, G_IO_IN) != 0;
}

GSource* createSource(GPollableInputStream* stream, GCancellable* cancellable) {
  FilterState& s = stateOf(stream);
  GSource* child = nullptr;
  double now = pellum::lnx::seconds(CLOCK_MONOTONIC);
  if (s.keptAt < s.kept.size()) {
    child = g_timeout_source_new(0);
  } else if (s.pausedUntil > now) {
    child = g_timeout_source_new(guint((s.pausedUntil - now) * 1000) + 1);
  } else {
    child = g_socket_create_source(s.socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  }
  GSource* source = g_pollable_source_new_full(stream, child, cancellable);
  g_source_unref(child);
  return source;
}

gssize readBlocking(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                    GError** error) {
  FilterState& s = stateOf(stream);
  for (;;) {
    GError* failure = nullptr;
    gssize n = readNonblocking(G_POLLABLE_INPUT_STREAM(stream), buffer, count, &failure);
    if (n >= 0 || !g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      if (failure != nullptr) g_propagate_error(error, failure);
      return n;
    }
    g_error_free(failure);
    if (s.pausedUntil > 0) {
      g_usleep(gulong((s.pausedUntil - pellum::lnx::seconds(CLOCK_MONOTONIC)) * 1e6) + 1);
    } else if (!g_socket_condition_wait(s.socket, G_IO_IN, cancellable, error)) {
      return -1;
    }
  }
}

gboolean closeStream(GInputStream* stream, GCancellable*, GError**) {
  FilterState& s = stateOf(stream);
  // The bus sees the connection end at once; GDBus has sent what was queued by then.
  if (!s.closed) g_socket_close(s.socket, nullptr);
  s.closed = true;
  return TRUE;
}

void finalize(GObject* object) {
  FilterState* s = reinterpret_cast<PellumBusInput*>(object)->state;
  if (s != nullptr) {
    g_object_unref(s->socket);
    delete s;
  }
  G_OBJECT_CLASS(pellum_bus_input_parent_class)->finalize(object);
}

void pellum_bus_input_class_init(PellumBusInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = readBlocking;
  G_INPUT_STREAM_CLASS(klass)->close_fn = closeStream;
}

void pellum_bus_input_init(PellumBusInput* self) {
  self->state = nullptr;
}

void pellum_bus_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->is_readable = isReadable;
  iface->create_source = createSource;
  iface->read_nonblocking = [](GPollableInputStream* stream, void* buffer, gsize count,
                               GError** error) {
    return readNonblocking(stream, buffer, count, error);
  };
}

void pellum_bus_output_pollable_init(GPollableOutputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(PellumBusOutput, pellum_bus_output, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM,
                                              pellum_bus_output_pollable_init))

GSocket* socketOf(gpointer stream) {
  return reinterpret_cast<PellumBusOutput*>(stream)->socket;
}

void pellum_bus_output_class_init(PellumBusOutputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
    if (GSocket* socket = socketOf(object)) g_object_unref(socket);
    G_OBJECT_CLASS(pellum_bus_output_parent_class)->finalize(object);
  };
  G_OUTPUT_STREAM_CLASS(klass)->write_fn = [](GOutputStream* stream, const void* buffer,
                                              gsize count, GCancellable* cancellable,
                                              GError** error) {
    return g_socket_send_with_blocking(socketOf(stream), static_cast<const gchar*>(buffer), count,
                                       TRUE, cancellable, error);
  };
}

void pellum_bus_output_init(PellumBusOutput* self) {
  self->socket = nullptr;
}

void pellum_bus_output_pollable_init(GPollableOutputStreamInterface* iface) {
  iface->is_writable = [](GPollableOutputStream* stream) -> gboolean {
    return g_socket_condition_check(socketOf(stream), G_IO_OUT) != 0;
  };
  iface->create_source = [](GPollableOutputStream* stream, GCancellable* cancellable) {
    GSource* child = g_socket_create_source(socketOf(stream), G_IO_OUT, nullptr);
    GSource* source = g_pollable_source_new_full(stream, child, cancellable);
    g_source_unref(child);
    return source;
  };
  iface->write_nonblocking = [](GPollableOutputStream* stream, const void* buffer, gsize count,
                                GError** error) {
    return g_socket_send_with_blocking(socketOf(stream), static_cast<const gchar*>(buffer), count,
                                       FALSE, nullptr, error);
  };
}

}  // namespace

namespace pellum::lnx {

bool authenticateExternal(GIOStream* stream, int seconds, std::string* why) {
  if (!G_IS_SOCKET_CONNECTION(stream)) {
    *why = "the session bus is not on a socket";
    return false;
  }
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  g_socket_set_blocking(socket, TRUE);
  g_socket_set_timeout(socket, guint(seconds));
  GInputStream* in = g_io_stream_get_input_stream(stream);
  GOutputStream* out = g_io_stream_get_output_stream(stream);
  GError* error = nullptr;
  auto failed = [&](const char* what) {
    *why = std::string(what) + (error != nullptr ? std::string(": ") + error->message : "");
    if (error != nullptr) g_error_free(error);
    return false;
  };
  // The bus takes who we are from the socket; the identity sent is the user id's digits in hex.
  std::string uid = std::to_string(getuid()), hex;
  for (unsigned char digit : uid) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digit);
    hex += pair;
  }
  std::string greeting = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
  if (!g_output_stream_write_all(out, greeting.data(), greeting.size(), nullptr, nullptr, &error)) {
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
  if (!g_output_stream_write_all(out, begin.data(), begin.size(), nullptr, nullptr, &error))
    return failed("cannot speak to the session bus");
  g_socket_set_timeout(socket, 0);
  return true;
}

namespace {

// The stream over a connected, authenticated socket's connection, which it keeps.
GIOStream* wrap(GIOStream* connection, BusSocketStream::Dropped dropped, bool shedsWhenBehind) {
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection));
  g_socket_set_blocking(socket, FALSE);
  auto* input = static_cast<PellumBusInput*>(g_object_new(pellum_bus_input_get_type(), nullptr));
  input->state = new FilterState;
  input->state->socket = G_SOCKET(g_object_ref(socket));
  input->state->dropped = std::move(dropped);
  input->state->shedsWhenBehind = shedsWhenBehind;
  auto* output = static_cast<PellumBusOutput*>(g_object_new(pellum_bus_output_get_type(), nullptr));
  output->socket = G_SOCKET(g_object_ref(socket));
  GIOStream* stream = g_simple_io_stream_new(G_INPUT_STREAM(input), G_OUTPUT_STREAM(output));
  g_object_unref(output);
  g_object_unref(input);
  g_object_set_data_full(G_OBJECT(stream), "pellum-socket-connection", connection, g_object_unref);
  return stream;
}

}  // namespace

GDBusConnection* BusSocketStream::connectSync(const std::string& address, int seconds,
                                              GError** error) {
  GIOStream* connection = g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, error);
  if (connection == nullptr) return nullptr;
  std::string why;
  if (!authenticateExternal(connection, seconds, &why)) {
    g_object_unref(connection);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", why.c_str());
    return nullptr;
  }
  GIOStream* stream = wrap(connection, {}, true);
  GDBusConnection* bus = g_dbus_connection_new_sync(
      stream, nullptr, G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr, nullptr, error);
  g_object_unref(stream);
  return bus;
}

void BusSocketStream::open(const std::string& address, Dropped dropped, GCancellable* cancellable,
                           std::function<void(GIOStream* stream, GError* error)> done) {
  struct Job {
    std::string address;
    Dropped dropped;
    std::function<void(GIOStream*, GError*)> done;
  };
  GTask* task = g_task_new(
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        GError* error = nullptr;
        auto* connection =
            static_cast<GIOStream*>(g_task_propagate_pointer(G_TASK(result), &error));
        GIOStream* stream =
            connection != nullptr ? wrap(connection, std::move(job->dropped), false) : nullptr;
        job->done(stream, error);
        if (stream != nullptr) g_object_unref(stream);
        if (error != nullptr) g_error_free(error);
      },
      nullptr);
  g_task_set_task_data(task, new Job{address, std::move(dropped), std::move(done)},
                       [](gpointer data) { delete static_cast<Job*>(data); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable* cancel) {
    auto* job = static_cast<Job*>(data);
    GError* error = nullptr;
    GIOStream* connection =
        g_dbus_address_get_stream_sync(job->address.c_str(), nullptr, cancel, &error);
    if (connection == nullptr) {
      g_task_return_error(task, error);
      return;
    }
    std::string why;
    if (!authenticateExternal(connection, 5, &why)) {
      g_object_unref(connection);
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", why.c_str());
      return;
    }
    g_task_return_pointer(task, connection, g_object_unref);
  });
  g_object_unref(task);
}

}  // namespace pellum::lnx
