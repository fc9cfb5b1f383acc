#include "platform/linux/AtSpiAccessibility.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gio/gio.h>
#include <stdarg.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "framework/NSLog.h"
#include "platform/Process.h"
#include "platform/linux/AtSpiRoles.h"
#include "platform/linux/BusSocketStream.h"
#include "platform/linux/Ewmh.h"

namespace pellum::lnx {

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kApplicationPath = "/org/a11y/atspi/accessible/root";
constexpr Nanos kMillisecond = 1'000'000;
constexpr size_t kMaxProcessesKept = 1024;
// How long a press start's ping may go unanswered before its application is passed over: well
// past any wait for an answer, so that only a hung application is.
constexpr int kPingTimeoutMs = 5000;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// A handle owns one reference to its accessible. offset is what the element's extents lack to
// be in root coordinates: the origin of its X window, for a toolkit that reports extents
// relative to the window; zero for the others.
struct AtSpiElement final : AccessibilityElement {
  AtSpiElement(AtspiAccessible* a, NSPoint o) : accessible(a), offset(o) {}
  ~AtSpiElement() override { g_object_unref(accessible); }
  AtspiAccessible* accessible;
  NSPoint offset;
};

const AtSpiElement* elementOf(const AccessibilityHandle& handle) {
  return dynamic_cast<const AtSpiElement*>(handle.get());
}

AtspiAccessible* accessibleOf(const AccessibilityHandle& handle) {
  const auto* element = elementOf(handle);
  return element != nullptr ? element->accessible : nullptr;
}

NSRect moved(NSRect r, NSPoint by) {
  return NSMakeRect(NSMinX(r) + by.x, NSMinY(r) + by.y, NSWidth(r), NSHeight(r));
}

std::string busNameOf(AtspiAccessible* accessible) {
  AtspiObject* object = ATSPI_OBJECT(accessible);
  return object->app != nullptr && object->app->bus_name != nullptr ? object->app->bus_name : "";
}

std::string pathOf(AtspiAccessible* accessible) {
  const char* path = ATSPI_OBJECT(accessible)->path;
  return path != nullptr ? path : "";
}

// libatspi is process-wide and may be set up once; a failed set-up (no accessibility bus yet)
// is undone so that a later call can try again, as libatspi would abort on its next call.
bool atspiReady() {
  static bool ready = false;
  if (ready) return true;
  int result = atspi_init();
  if (result == 0 || (result == 1 && atspi_get_a11y_bus() != nullptr)) {
    ready = true;
    // Our own calls set it every time; this bounds libatspi's first question to the registry.
    atspi_set_timeout(AtSpiAccessibility::kCallTimeoutMs / 2, 0);
  } else if (result == 2) {
    atspi_exit();
  }
  return ready;
}

bool atspiConnected() {
  DBusConnection* bus = atspi_get_a11y_bus();
  return bus != nullptr && dbus_connection_get_is_connected(bus);
}

void logLine(const std::string& line) {
  if (Process::currentOrNull() != nullptr) NSLog("%s", line.c_str());
}

// Counts the turns of the default main context: GLib prepares every source at the start of
// each turn. It never becomes ready and never changes how long the loop sleeps.
struct TurnSource {
  GSource base;
  uint64_t turns;
};

gboolean countTurn(GSource* source, gint* timeout) {
  ++reinterpret_cast<TurnSource*>(source)->turns;
  *timeout = -1;
  return FALSE;
}

GSourceFuncs kTurnFuncs = {countTurn, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// A hit test asked with a reply: waiting for the ping to its application, then for the turn of
// the main loop at which it is answered.
struct PendingReply {
  AtSpiAccessibility* owner;
  AtSpiAccessibility::Internals* d;
  NSPoint point;
  AccessibilityService::ElementReply reply;
  int access = 0;  // Internals::Access
  guint source = 0;
  DBusPendingCall* ping = nullptr;
  std::string target;
};

struct AtSpiAccessibility::Internals {
  using Status = AccessibilityService::Status;
  enum class Access { off, on, cannotAsk };

  Internals(RunLoopDriver& c, const Ewmh* w, std::string address)
      : clock(c), windows(w), busAddress(std::move(address)) {
    turnSource = reinterpret_cast<TurnSource*>(g_source_new(&kTurnFuncs, sizeof(TurnSource)));
    turnSource->turns = 0;
    g_source_attach(&turnSource->base, nullptr);
  }

  ~Internals() {
    // Replies not yet given are dropped with their callers' state.
    for (guint source : std::vector<guint>(pendingReplies)) g_source_remove(source);
    for (PendingReply* w : std::vector<PendingReply*>(pendingPings)) {
      dbus_pending_call_cancel(w->ping);
      dbus_pending_call_unref(w->ping);
      delete w;
    }
    g_source_destroy(&turnSource->base);
    g_source_unref(&turnSource->base);
    for (auto& [name, pending] : unresponsive) {
      if (pending == nullptr) continue;
      dbus_pending_call_cancel(pending);
      dbus_pending_call_unref(pending);
    }
    if (session != nullptr) g_object_unref(session);
  }

  // The session bus connection, made again when the bus went away. Our own connection rather
  // than GIO's shared one, which would end the process when the bus closes.
  GDBusConnection* sessionBus() {
    if (session != nullptr && !g_dbus_connection_is_closed(session)) return session;
    if (session != nullptr) g_object_unref(session);
    session = nullptr;
    std::string address = busAddress;
    if (address.empty()) {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (found == nullptr) return nullptr;
      address = found;
      g_free(found);
    }
    // Through a stream that drops what others send this connection unread, and ends the
    // connection under a flood of it: the next question makes a new one.
    session = BusSocketStream::connectSync(address, 5, nullptr);
    return session;
  }

  // What the current turn of the main loop has read. One piece of work (a press start: a hit
  // test, the lineage, the rectangle) sees one picture of the desktop and asks each question
  // once; the next turn asks afresh. Only answers are kept, never time-outs or failures.
  struct Known {
    GRef<AtspiAccessible> keep;  // so that the key cannot be freed and reused
    std::optional<AtspiRole> role;
    std::optional<GRef<AtspiStateSet>> states;
    std::optional<std::string> name;
    std::optional<GRef<AtspiAccessible>> parent;  // holds null for "no parent"
    std::optional<NSRect> extents;
  };
  struct Hit {
    Status status;
    GRef<AtspiAccessible> element;
    NSPoint offset;
  };
  struct Picture {
    uint64_t turn = 0;
    std::optional<Access> access;
    std::map<std::pair<int, int>, Hit> hits;
    std::map<AtspiAccessible*, Known> elements;
  };

  // What holds for as long as an element lives: its role and its parent. A toolkit makes a new
  // element for a new widget, and neither changes for an element in practice, so a press over
  // an element seen before asks neither again. Kept for kMaxLasting elements at most, then
  // started afresh.
  struct Lasting {
    GRef<AtspiAccessible> keep;
    std::optional<AtspiRole> role;
    std::optional<GRef<AtspiAccessible>> parent;
  };
  static constexpr size_t kMaxLasting = 4096;

  Lasting* lasting(AtspiAccessible* object, bool create) {
    auto it = lastingElements.find(object);
    if (it != lastingElements.end()) return &it->second;
    if (!create) return nullptr;
    if (lastingElements.size() >= kMaxLasting) lastingElements.clear();
    Lasting& l = lastingElements[object];
    l.keep.reset(static_cast<AtspiAccessible*>(g_object_ref(object)));
    return &l;
  }

  Picture& picture() {
    if (memo.turn != turnSource->turns) {
      memo = Picture{};
      memo.turn = turnSource->turns;
    }
    return memo;
  }

  Known& known(AtspiAccessible* object) {
    Known& k = picture().elements[object];
    if (k.keep == nullptr) k.keep.reset(static_cast<AtspiAccessible*>(g_object_ref(object)));
    return k;
  }

  // Whether access is on: the session's status, or, when it cannot be asked, on, so that every
  // press asks and is refused (see access()).
  bool isEnabled() { return access() != Access::off; }

  Access access() {
    Picture& seen = picture();
    if (!seen.access) seen.access = askAccess();
    return *seen.access;
  }

  // The session's accessibility status. A session that has never had an accessibility bus has
  // access off; once it has been on, a status that cannot be read (the session bus or the
  // accessibility bus's launcher gone) is not "off": nothing can tell what is under a press.
  Access askAccess() {
    ++questions;
    GDBusConnection* bus = sessionBus();
    if (bus == nullptr) return everOn ? Access::cannotAsk : Access::off;
    GError* error = nullptr;
    GDBusMessage* ask = g_dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                       "org.freedesktop.DBus.Properties", "Get");
    g_dbus_message_set_body(ask, g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"));
    // Never auto-started: we only read the state the session is in.
    g_dbus_message_set_flags(ask, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        bus, ask, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, &error);
    g_object_unref(ask);
    if (reply != nullptr && g_dbus_message_to_gerror(reply, &error)) {
      g_object_unref(reply);
      reply = nullptr;
    }
    if (reply == nullptr) {
      bool noBus = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
      if (error != nullptr) g_error_free(error);
      return noBus && !everOn ? Access::off : Access::cannotAsk;
    }
    // The launcher that answers runs the accessibility bus: another one than before has started
    // a bus of its own, which the applications started since are on.
    const char* sender = g_dbus_message_get_sender(reply);
    std::string answeredBy = sender != nullptr ? sender : "";
    if (atspiConnectedOnce && !launcher.empty() && answeredBy != launcher) busReplaced = true;
    launcher = answeredBy;
    GVariant* body = g_dbus_message_get_body(reply);
    bool on = false;
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) {
      GVariant* value = nullptr;
      g_variant_get(body, "(v)", &value);
      on = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
    }
    g_object_unref(reply);
    everOn = everOn || on;
    return on ? Access::on : Access::off;
  }

  // Ready to ask: access on, and libatspi on a live accessibility bus. libatspi cannot be set
  // up again in a process (it keeps every application it met, with its connection, for good),
  // so a bus that went away, or that a new launcher replaced, stays out of reach: every press is
  // then refused rather than clicked blind. Says once in the log when presses start being
  // refused for want of a bus to ask, and once when they no longer are.
  Status readyToAsk() {
    Access now = access();
    if (now == Access::off) return Status::disabled;
    std::string problem;
    if (now == Access::cannotAsk) {
      problem = "cannot ask the session whether accessibility is on";
    } else if (!atspiReady()) {
      problem = "the accessibility bus cannot be reached";
    } else if (!atspiConnectedOnce) {
      atspiConnectedOnce = true;
    } else if (busReplaced || !atspiConnected()) {
      problem =
          "the accessibility bus went away or was started again, and the agent follows a new "
          "one only when it starts again";
    }
    if (problem != refusing) {
      if (!problem.empty()) {
        logLine("Accessibility: " + problem + "; long presses are refused");
      } else {
        logLine("Accessibility: the accessibility bus answers again");
      }
      refusing = problem;
    }
    return problem.empty() ? Status::success : Status::failure;
  }

  // The bus name of the application whose window is on top at the point, as an earlier hit test
  // found it; empty when the window system does not tell or no hit test has found it yet.
  std::string applicationShowing(NSPoint point) const {
    if (windows == nullptr) return "";
    auto top = windows->topLevelAt(static_cast<long>(std::floor(point.x)),
                                   static_cast<long>(std::floor(point.y)));
    if (!top || !top->processId) return "";
    auto it = shownBy.find(*top->processId);
    return it != shownBy.end() ? it->second : "";
  }

  // Answers the hit test at the next turn of the main loop, with the status its press start
  // read.
  void answerAtNextTurn(PendingReply* waiting) {
    waiting->source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<PendingReply*>(data);
          std::erase(w->d->pendingReplies, w->source);
          // The status the press start read holds for its answer: not asked again.
          if (!w->d->picture().access) w->d->picture().access = static_cast<Access>(w->access);
          AccessibilityHandle element;
          Status status = w->owner->elementAtPosition(w->point, &element);
          w->reply(status, std::move(element));
          return G_SOURCE_REMOVE;
        },
        waiting, [](gpointer data) { delete static_cast<PendingReply*>(data); });
    pendingReplies.push_back(waiting->source);
  }

  // Pings the application first, without waiting, and answers once it has answered the ping:
  // a busy or hung application then costs the main loop nothing, and one that answers, however
  // slowly, is asked. No answer to the ping within kPingTimeoutMs: the application is passed
  // over until it answers again, and the reply is timedOut. False when the ping cannot be sent.
  bool answerAfterPing(PendingReply* waiting) {
    DBusConnection* bus = atspi_get_a11y_bus();
    if (bus == nullptr) return false;
    DBusMessage* ping = dbus_message_new_method_call(waiting->target.c_str(), "/",
                                                     "org.freedesktop.DBus.Peer", "Ping");
    if (ping == nullptr) return false;
    DBusPendingCall* pending = nullptr;
    bool sent =
        dbus_connection_send_with_reply(bus, ping, &pending, kPingTimeoutMs) && pending != nullptr;
    dbus_message_unref(ping);
    if (!sent) return false;
    ++questions;
    waiting->ping = pending;
    pendingPings.push_back(waiting);
    dbus_pending_call_set_notify(pending, &Internals::pingForPressAnswered, waiting, nullptr);
    // An answer that was already in may not have been told.
    if (dbus_pending_call_get_completed(pending) &&
        std::find(pendingPings.begin(), pendingPings.end(), waiting) != pendingPings.end()) {
      pingForPressAnswered(pending, waiting);
    }
    return true;
  }

  static void pingForPressAnswered(DBusPendingCall* pending, void* data) {
    auto* w = static_cast<PendingReply*>(data);
    Internals* d = w->d;
    std::erase(d->pendingPings, w);
    DBusMessage* answer = dbus_pending_call_steal_reply(pending);
    bool unanswered = answer != nullptr &&
                      dbus_message_get_type(answer) == DBUS_MESSAGE_TYPE_ERROR &&
                      dbus_message_is_error(answer, DBUS_ERROR_NO_REPLY);
    if (answer != nullptr) dbus_message_unref(answer);
    dbus_pending_call_unref(pending);
    w->ping = nullptr;
    if (unanswered) {
      d->markUnresponsive(w->target);
      w->reply(Status::timedOut, nullptr);
      delete w;
      return;
    }
    d->answerAtNextTurn(w);
  }

  bool isUnresponsive(const std::string& busName) const {
    return unresponsive.find(busName) != unresponsive.end();
  }

  // Passes the application over until it answers a ping. The ping waits as long as it takes;
  // its answer, or the bus's error when the application leaves, arrives on the main loop.
  void markUnresponsive(const std::string& busName) {
    if (busName.empty() || isUnresponsive(busName)) return;
    unresponsive[busName] = nullptr;
    DBusPendingCall* pending = nullptr;
    DBusConnection* bus = atspi_get_a11y_bus();
    DBusMessage* ping =
        dbus_message_new_method_call(busName.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
    if (bus != nullptr && ping != nullptr &&
        dbus_connection_send_with_reply(bus, ping, &pending, DBUS_TIMEOUT_INFINITE) &&
        pending != nullptr) {
      dbus_pending_call_set_notify(pending, &Internals::pingAnswered, new PingWaiter{this, busName},
                                   [](void* waiter) { delete static_cast<PingWaiter*>(waiter); });
      // An answer already there has let it back in.
      if (isUnresponsive(busName)) {
        unresponsive[busName] = pending;
      } else {
        dbus_pending_call_unref(pending);
      }
    }
    if (ping != nullptr) dbus_message_unref(ping);
  }

  struct PingWaiter {
    Internals* owner;
    std::string busName;
  };
  static void pingAnswered(DBusPendingCall*, void* data) {
    auto* waiter = static_cast<PingWaiter*>(data);
    auto& table = waiter->owner->unresponsive;
    auto it = table.find(waiter->busName);
    if (it == table.end()) return;
    DBusPendingCall* pending = it->second;
    table.erase(it);
    if (pending != nullptr) dbus_pending_call_unref(pending);  // frees the waiter
  }

  // One blocking call to the application that owns `object`. A call that takes its whole
  // time-out counts as timed out, whatever libatspi reports: it does not always say. With a
  // deadline, the call gets at most what is left of it.
  Status call(AtspiAccessible* object, std::optional<Nanos> deadline,
              const std::function<bool(GError**)>& body) {
    std::string busName = busNameOf(object);
    if (isUnresponsive(busName)) return Status::timedOut;
    ++questions;
    Nanos start = clock.now();
    // libatspi waits up to twice its time-out on an application's direct connection.
    Nanos allowed = kCallTimeoutMs * kMillisecond / 2;
    if (deadline) {
      Nanos left = *deadline - start;
      if (left <= kMillisecond) return Status::timedOut;
      allowed = std::min(allowed, left / 2);
    }
    int timeoutMs = std::max<int>(1, static_cast<int>(allowed / kMillisecond));
    atspi_set_timeout(timeoutMs, 0);  // no longer grace for applications that just started
    GError* error = nullptr;
    bool ok = body(&error);
    Nanos took = clock.now() - start;
    if (took >= timeoutMs * kMillisecond) {
      if (error != nullptr) g_error_free(error);
      // A call that the query's deadline left only a few milliseconds says nothing about the
      // application; one that went unanswered for a quarter of the time-out or more says it
      // hangs. (The first call of a hit test gets a little less than half: the registry and
      // the bus were asked before it.)
      if (took >= kCallTimeoutMs * kMillisecond / 4) markUnresponsive(busName);
      return Status::timedOut;
    }
    if (error != nullptr) {
      g_error_free(error);  // an application that left, a refusal: the same to the caller
      return Status::failure;
    }
    return ok ? Status::success : Status::failure;
  }

  Status childCount(AtspiAccessible* parent, std::optional<Nanos> deadline, int* count) {
    return call(parent, deadline, [&](GError** e) {
      *count = atspi_accessible_get_child_count(parent, e);
      return *count >= 0;
    });
  }

  Status childAt(AtspiAccessible* parent, int index, std::optional<Nanos> deadline,
                 GRef<AtspiAccessible>* child) {
    return call(parent, deadline, [&](GError** e) {
      child->reset(atspi_accessible_get_child_at_index(parent, index, e));
      return *child != nullptr;
    });
  }

  // The answer to one question about object: what this turn already knows, or else what
  // asking says, then kept. The entry is looked up again after asking, which takes a while.
  template <class T, class Ask>
  Status remembered(AtspiAccessible* object, std::optional<T> Known::*slot, Ask ask, T* out) {
    if (!(known(object).*slot)) {
      T answer{};
      Status s = ask(&answer);
      if (s != Status::success) return s;
      known(object).*slot = std::move(answer);
    }
    *out = copyOf(*(known(object).*slot));
    return Status::success;
  }
  template <class T>
  static T copyOf(const T& value) {
    return value;
  }
  template <class T>
  static GRef<T> copyOf(const GRef<T>& object) {
    return GRef<T>(object != nullptr ? static_cast<T*>(g_object_ref(object.get())) : nullptr);
  }

  Status states(AtspiAccessible* object, std::optional<Nanos> deadline, GRef<AtspiStateSet>* set) {
    return remembered(
        object, &Known::states,
        [&](GRef<AtspiStateSet>* found) {
          return call(object, deadline, [&](GError**) {
            found->reset(atspi_accessible_get_state_set(object));
            return *found != nullptr;
          });
        },
        set);
  }

  Status role(AtspiAccessible* object, std::optional<Nanos> deadline, AtspiRole* role) {
    return remembered(
        object, &Known::role,
        [&](AtspiRole* found) {
          if (pathOf(object) == kApplicationPath) {
            *found = ATSPI_ROLE_APPLICATION;
            return Status::success;
          }
          if (Lasting* l = lasting(object, false); l != nullptr && l->role) {
            *found = *l->role;
            return Status::success;
          }
          Status s = call(object, deadline, [&](GError** e) {
            *found = atspi_accessible_get_role(object, e);
            return true;
          });
          if (s == Status::success) lasting(object, true)->role = *found;
          return s;
        },
        role);
  }

  Status name(AtspiAccessible* object, std::string* name) {
    return remembered(
        object, &Known::name,
        [&](std::string* found) {
          return call(object, std::nullopt, [&](GError** e) {
            gchar* text = atspi_accessible_get_name(object, e);
            if (text != nullptr) *found = text;
            g_free(text);
            return true;
          });
        },
        name);
  }

  Status parent(AtspiAccessible* object, GRef<AtspiAccessible>* parent) {
    return remembered(
        object, &Known::parent,
        [&](GRef<AtspiAccessible>* found) {
          if (Lasting* l = lasting(object, false); l != nullptr && l->parent) {
            *found = copyOf(*l->parent);
            return Status::success;
          }
          Status s = call(object, std::nullopt, [&](GError** e) {
            found->reset(atspi_accessible_get_parent(object, e));
            return true;
          });
          if (s == Status::success) lasting(object, true)->parent = copyOf(*found);
          return s;
        },
        parent);
  }

  // The component interface, or null for an element with no place on screen. The interface
  // list is asked once per element; libatspi keeps it.
  Status component(AtspiAccessible* object, std::optional<Nanos> deadline,
                   GRef<AtspiComponent>* component) {
    Status s = call(object, deadline, [&](GError**) {
      component->reset(atspi_accessible_get_component_iface(object));
      return true;
    });
    --questions;  // libatspi knows the interfaces: nothing was sent
    return s;
  }

  Status extents(AtspiAccessible* object, std::optional<Nanos> deadline, NSRect* rect) {
    return remembered(
        object, &Known::extents, [&](NSRect* found) { return askExtents(object, deadline, found); },
        rect);
  }

  Status askExtents(AtspiAccessible* object, std::optional<Nanos> deadline, NSRect* rect) {
    GRef<AtspiComponent> iface;
    Status s = component(object, deadline, &iface);
    if (s != Status::success) return s;
    if (iface == nullptr) return Status::attributeUnsupported;
    return call(object, deadline, [&](GError** e) {
      AtspiRect* r = atspi_component_get_extents(iface.get(), ATSPI_COORD_TYPE_SCREEN, e);
      if (r == nullptr) return false;
      bool valid = r->width >= 0 && r->height >= 0;
      *rect = NSMakeRect(static_cast<float>(r->x), static_cast<float>(r->y),
                         static_cast<float>(r->width), static_cast<float>(r->height));
      g_free(r);
      return valid;
    });
  }

  // What the accessibility bus itself says: the process behind a connection. Asked of the bus
  // daemon, never of the application, and kept for as long as the connection is there.
  Status processOf(const std::string& busName, Nanos deadline, long* pid) {
    if (auto known = processes.find(busName); known != processes.end()) {
      *pid = known->second;
      return Status::success;
    }
    DBusMessage* reply = nullptr;
    const char* name = busName.c_str();
    Status s = askBus("GetConnectionUnixProcessID", deadline, &reply, DBUS_TYPE_STRING, &name,
                      DBUS_TYPE_INVALID);
    if (s != Status::success) return s;
    dbus_uint32_t found = 0;
    bool ok = dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &found, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!ok) return Status::failure;
    // Connections come and go over a session; the ones gone are forgotten now and then.
    if (processes.size() >= kMaxProcessesKept) processes.clear();
    *pid = processes[busName] = static_cast<long>(found);
    return Status::success;
  }

  // Whether any connection to the accessibility bus belongs to the process.
  Status processOnBus(long pid, Nanos deadline, bool* on) {
    DBusMessage* reply = nullptr;
    Status s = askBus("ListNames", deadline, &reply, DBUS_TYPE_INVALID);
    if (s != Status::success) return s;
    char** names = nullptr;
    int count = 0;
    bool ok = dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names,
                                    &count, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!ok) return Status::failure;
    std::map<std::string, long> still;  // connections that left are forgotten
    *on = false;
    for (int i = 0; i < count && s == Status::success; ++i) {
      if (names[i][0] != ':') continue;  // well-known names stand for unique ones
      long owner = 0;
      s = processOf(names[i], deadline, &owner);
      if (s == Status::failure) s = Status::success;  // it left meanwhile
      if (s != Status::success) break;
      still[names[i]] = owner;
      *on = *on || owner == pid;
    }
    dbus_free_string_array(names);
    if (s == Status::success) processes = std::move(still);
    return s;
  }

  // One call to the accessibility bus daemon (org.freedesktop.DBus), within the deadline.
  Status askBus(const char* method, Nanos deadline, DBusMessage** reply, int firstType, ...) {
    DBusConnection* bus = atspi_get_a11y_bus();
    if (bus == nullptr) return Status::failure;
    ++questions;
    Nanos left = deadline - clock.now();
    if (left <= kMillisecond) return Status::timedOut;
    DBusMessage* call = dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
    if (call == nullptr) return Status::failure;
    va_list arguments;
    va_start(arguments, firstType);
    bool ok = dbus_message_append_args_valist(call, firstType, arguments);
    va_end(arguments);
    DBusError error;
    dbus_error_init(&error);
    int timeoutMs =
        static_cast<int>(std::min<Nanos>(left, kCallTimeoutMs * kMillisecond) / kMillisecond);
    *reply = ok ? dbus_connection_send_with_reply_and_block(bus, call, timeoutMs, &error) : nullptr;
    dbus_message_unref(call);
    Status s = Status::success;
    if (*reply == nullptr) {
      s = dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY) ? Status::timedOut : Status::failure;
    }
    dbus_error_free(&error);
    return s;
  }

  // The desktop's applications, as the registry lists them.
  Status applications(Nanos deadline, std::vector<GRef<AtspiAccessible>>* found) {
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (desktop == nullptr) return Status::failure;
    int count = 0;
    Status s = childCount(desktop.get(), deadline, &count);
    for (int i = 0; s == Status::success && i < count; ++i) {
      GRef<AtspiAccessible> app;
      s = childAt(desktop.get(), i, deadline, &app);
      if (s == Status::failure) s = Status::success;  // it left meanwhile
      if (app != nullptr) found->push_back(std::move(app));
    }
    return s;
  }

  struct Candidate {
    GRef<AtspiAccessible> window;
    NSRect frame;
    bool popup = false;
    bool active = false;
    // The frame reads as missing or (-1,-1,-1,-1), as Swing's through the ATK bridge does.
    bool invalidFrame = false;
  };

  // The application's showing, non-minimised top-level windows, with their extents.
  Status windowsOf(AtspiAccessible* app, Nanos deadline, std::vector<Candidate>* found) {
    int windows = 0;
    Status s = childCount(app, deadline, &windows);
    for (int j = 0; s == Status::success && j < windows; ++j) {
      GRef<AtspiAccessible> window;
      s = childAt(app, j, deadline, &window);
      if (s != Status::success) break;
      // A top-level window's parent is the application that lists it.
      known(window.get()).parent =
          GRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(app)));
      GRef<AtspiStateSet> set;
      s = states(window.get(), deadline, &set);
      if (s != Status::success) break;
      if (!atspi_state_set_contains(set.get(), ATSPI_STATE_SHOWING) ||
          atspi_state_set_contains(set.get(), ATSPI_STATE_ICONIFIED)) {
        continue;
      }
      NSRect frame = NSZeroRect;
      s = extents(window.get(), deadline, &frame);
      if (s == Status::attributeUnsupported) {
        s = Status::success;
        continue;
      }
      bool invalid = s == Status::failure;
      if (s != Status::success && !invalid) break;
      AtspiRole r = ATSPI_ROLE_INVALID;
      s = role(window.get(), deadline, &r);
      if (s == Status::failure && invalid) {  // it left meanwhile
        s = Status::success;
        continue;
      }
      if (s != Status::success) break;
      bool popup = r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_POPUP_MENU || r == ATSPI_ROLE_MENU ||
                   r == ATSPI_ROLE_TOOL_TIP;
      found->push_back({std::move(window), frame, popup,
                        atspi_state_set_contains(set.get(), ATSPI_STATE_ACTIVE) != 0, invalid});
    }
    return s;
  }

  // Of the windows that hold the point, the one on top by what AT-SPI tells: a pop-up above
  // the rest, then the active window, then the last listed.
  static Candidate* onTop(std::vector<Candidate>& windows, NSPoint point) {
    Candidate* top = nullptr;
    for (auto& w : windows) {
      if (w.invalidFrame || !NSPointInRect(point, w.frame)) continue;
      if (top == nullptr || std::tie(top->popup, top->active) <= std::tie(w.popup, w.active)) {
        top = &w;
      }
    }
    return top;
  }

  Status hitTest(NSPoint point, AccessibilityHandle* element) {
    std::pair<int, int> at{static_cast<int>(std::floor(point.x)),
                           static_cast<int>(std::floor(point.y))};
    auto& hits = picture().hits;
    auto seen = hits.find(at);
    if (seen == hits.end()) {
      // A failed hit test is kept for the turn too: the press start that asks twice waits once.
      Hit hit{Status::success, nullptr, NSPoint{}};
      hit.status = askHitTest(point, &hit);
      seen = picture().hits.emplace(at, std::move(hit)).first;
    }
    if (seen->second.status == Status::success) {
      *element = std::make_shared<AtSpiElement>(copyOf(seen->second.element).release(),
                                                seen->second.offset);
    }
    return seen->second.status;
  }

  Status askHitTest(NSPoint point, Hit* hit) {
    Nanos deadline = clock.now() + kQueryBudget;
    if (windows != nullptr) {
      auto top = windows->topLevelAt(static_cast<long>(std::floor(point.x)),
                                     static_cast<long>(std::floor(point.y)));
      if (!top) return Status::noValue;  // the bare root
      if (top->processId) {
        std::vector<GRef<AtspiAccessible>> apps;
        Status s = applications(deadline, &apps);
        if (s != Status::success) return s;
        std::vector<Candidate> candidates;
        bool matched = false;
        for (auto& app : apps) {
          long pid = 0;
          s = processOf(busNameOf(app.get()), deadline, &pid);
          if (s == Status::failure) continue;  // it left meanwhile
          if (s != Status::success) return s;
          if (pid != *top->processId) continue;
          matched = true;
          if (shownBy.size() >= kMaxProcessesKept) shownBy.clear();
          shownBy[pid] = busNameOf(app.get());
          s = windowsOf(app.get(), deadline, &candidates);
          if (s != Status::success) return s;
        }
        if (matched) return hitInWindowOf(candidates, *top, point, deadline, hit);
        bool onBus = false;
        s = processOnBus(*top->processId, deadline, &onBus);
        if (s != Status::success) return s;
        // It speaks to the bus and the registry does not know it: the registry is not itself.
        if (onBus) return Status::failure;
        // A process that is not on the bus has no accessible window: whatever window of another
        // process has the same size or place, it is not this one.
        return Status::noValue;
      }
      return hitInWindowShownAt(*top, point, deadline, hit);
    }
    return hitInAnyWindow(point, deadline, hit);
  }

  // The X window's rectangle as AT-SPI would give a window's frame.
  static NSRect frameOf(const Ewmh::TopLevel& top) {
    return NSMakeRect(static_cast<float>(top.frame.x), static_cast<float>(top.frame.y),
                      static_cast<float>(top.frame.width), static_cast<float>(top.frame.height));
  }

  // Of the candidates, the window that is the X window: the same rectangle, or for a toolkit
  // that reports extents relative to the window, one at 0,0 of the X window's size (with the
  // X window's origin as its offset).
  static Candidate* sameWindow(std::vector<Candidate>& candidates, NSRect frame, NSPoint* offset) {
    *offset = NSPoint{};
    for (auto& c : candidates) {
      if (!c.invalidFrame && c.frame == frame) return &c;
    }
    if (NSMinX(frame) == 0 && NSMinY(frame) == 0) return nullptr;
    for (auto& c : candidates) {
      if (!c.invalidFrame && c.frame == NSMakeRect(0, 0, NSWidth(frame), NSHeight(frame))) {
        *offset = frame.origin;
        return &c;
      }
    }
    return nullptr;
  }

  // The windows of every answering application; gives up at the first time-out.
  Status everyWindow(Nanos deadline, std::vector<Candidate>* candidates) {
    std::vector<GRef<AtspiAccessible>> apps;
    Status s = applications(deadline, &apps);
    if (s != Status::success) return s;
    for (auto& app : apps) {
      if (isUnresponsive(busNameOf(app.get()))) continue;
      s = windowsOf(app.get(), deadline, candidates);
      if (s == Status::timedOut) return s;
    }
    return Status::success;
  }

  // The window on top names no process (a client that does not set _NET_WM_PID): the accessible
  // window that is that X window, by its rectangle, or none. A window beneath is never the answer:
  // the press is over a window without accessibility.
  Status hitInWindowShownAt(const Ewmh::TopLevel& top, NSPoint point, Nanos deadline, Hit* hit) {
    std::vector<Candidate> candidates;
    Status s = everyWindow(deadline, &candidates);
    if (s != Status::success) return s;
    NSPoint offset;
    Candidate* same = sameWindow(candidates, frameOf(top), &offset);
    if (same == nullptr) return Status::noValue;
    return descend(std::move(same->window), point, offset, deadline, hit);
  }

  // The window of the process on top is the one with the X window's rectangle; or, for a
  // toolkit that reports extents relative to the window, one at 0,0 of the X window's size; or
  // else one that holds the point.
  Status hitInWindowOf(std::vector<Candidate>& candidates, const Ewmh::TopLevel& top, NSPoint point,
                       Nanos deadline, Hit* hit) {
    NSPoint offset;
    if (Candidate* same = sameWindow(candidates, frameOf(top), &offset)) {
      return descend(std::move(same->window), point, offset, deadline, hit);
    }
    // A window whose frame reads as invalid (Swing's through the ATK bridge) stands where the
    // X window is: the active one of them, or else the last listed. Its children have extents
    // of their own.
    Candidate* invalid = nullptr;
    for (auto& c : candidates) {
      if (c.invalidFrame && (invalid == nullptr || !invalid->active)) invalid = &c;
    }
    if (invalid != nullptr && !top.overrideRedirect) {
      return descend(std::move(invalid->window), point, NSPoint{}, deadline, hit);
    }
    // A pop-up of the application that its tree lists as no window of its own (GTK 4's
    // popovers and Qt's menus are children of the widget that opened them): a menu, most
    // likely, and in any case no place to click blind.
    if (top.overrideRedirect) return Status::failure;
    Candidate* holding = onTop(candidates, point);
    if (holding == nullptr) return Status::noValue;
    return descend(std::move(holding->window), point, NSPoint{}, deadline, hit);
  }

  // Of every answering application's windows, the one on top that holds the point.
  Status hitInAnyWindow(NSPoint point, Nanos deadline, Hit* hit) {
    std::vector<Candidate> candidates;
    Status s = everyWindow(deadline, &candidates);
    if (s != Status::success) return s;
    Candidate* top = onTop(candidates, point);
    if (top == nullptr) return Status::noValue;
    return descend(std::move(top->window), point, NSPoint{}, deadline, hit);
  }

  // Downwards from a window to the deepest element at the point: the toolkit's child at the
  // point, or where it answers nothing, a child by its extents.
  Status descend(GRef<AtspiAccessible> current, NSPoint point, NSPoint offset, Nanos deadline,
                 Hit* hit) {
    int x = static_cast<int>(std::floor(point.x - offset.x));
    int y = static_cast<int>(std::floor(point.y - offset.y));
    int looked = 0;
    Status s = Status::success;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      GRef<AtspiComponent> iface;
      s = component(current.get(), deadline, &iface);
      if (s != Status::success || iface == nullptr) break;
      GRef<AtspiAccessible> child;
      // A scroll pane's bars lie over what it scrolls (overlay scroll bars, a document view
      // whose extents take in its bars), and toolkits answer the first child that holds the
      // point: the one on top is looked for by extents.
      AtspiRole r = ATSPI_ROLE_INVALID;
      s = role(current.get(), deadline, &r);
      if (s == Status::timedOut) break;
      if (s == Status::success && r == ATSPI_ROLE_SCROLL_PANE) {
        s = childByExtents(current.get(), point, offset, deadline, &looked, &child);
        if (s == Status::timedOut) break;
        if (s == Status::success && child != nullptr) {
          current = std::move(child);
          continue;
        }
      }
      s = call(current.get(), deadline, [&](GError** e) {
        child.reset(
            atspi_component_get_accessible_at_point(iface.get(), x, y, ATSPI_COORD_TYPE_SCREEN, e));
        return true;
      });
      if (s == Status::timedOut) break;
      if (s != Status::success || child == nullptr || child == current) {
        s = childByExtents(current.get(), point, offset, deadline, &looked, &child);
        if (s != Status::success || child == nullptr) break;
      }
      current = std::move(child);
    }
    if (s == Status::timedOut) return s;
    hit->element = std::move(current);
    hit->offset = offset;
    return Status::success;
  }

  // Whether a page tab's child lies outside the tab: the tab's extents are invalid, or the
  // child's centre is not inside them.
  bool besideItsTab(AtspiAccessible* child, AtspiAccessible* tab) {
    NSRect tabFrame, childFrame;
    if (extents(tab, std::nullopt, &tabFrame) != Status::success) return true;
    if (extents(child, std::nullopt, &childFrame) != Status::success) return false;
    NSPoint centre{NSMinX(childFrame) + NSWidth(childFrame) / 2,
                   NSMinY(childFrame) + NSHeight(childFrame) / 2};
    return !NSPointInRect(centre, tabFrame);
  }

  // The topmost child whose extents hold the point: showing, or for a toolkit that leaves
  // showing to its windows (GTK 4), visible. The last children first, as toolkits draw them
  // last; at most kMaxChildrenPerLevel of them, and kMaxChildrenLooked in one hit test.
  // A child whose extents say nothing of where its children are is looked through, up to
  // kMaxLookedThrough levels: one with no extents at all (GTK 4's stack pages), extents that
  // read as invalid (a GTK 3 notebook's page tab with its tabs hidden), or a page tab, whose
  // extents are its tab while its child is the whole page.
  Status childByExtents(AtspiAccessible* parent, NSPoint point, NSPoint offset, Nanos deadline,
                        int* looked, GRef<AtspiAccessible>* found, int through = 0) {
    int count = 0;
    Status s = childCount(parent, deadline, &count);
    if (s != Status::success) return s == Status::timedOut ? s : Status::success;
    GRef<AtspiAccessible> visible;
    for (int i = count - 1; i >= 0 && i >= count - kMaxChildrenPerLevel; --i) {
      if (++*looked > kMaxChildrenLooked) break;
      GRef<AtspiAccessible> child;
      s = childAt(parent, i, deadline, &child);
      if (s == Status::timedOut) return s;
      if (s != Status::success) continue;
      NSRect frame;
      s = extents(child.get(), deadline, &frame);
      if (s == Status::timedOut) return s;
      bool holds = s == Status::success && NSPointInRect(point, moved(frame, offset));
      if (!holds) {
        bool lookThrough = s == Status::attributeUnsupported || s == Status::failure;
        if (!lookThrough && s == Status::success) {
          AtspiRole r = ATSPI_ROLE_INVALID;
          s = role(child.get(), deadline, &r);
          if (s == Status::timedOut) return s;
          lookThrough = s == Status::success && r == ATSPI_ROLE_PAGE_TAB;
        }
        if (!lookThrough || through >= kMaxLookedThrough) continue;
        GRef<AtspiAccessible> inside;
        s = childByExtents(child.get(), point, offset, deadline, looked, &inside, through + 1);
        if (s == Status::timedOut) return s;
        if (inside != nullptr) {
          *found = std::move(inside);
          return Status::success;
        }
        continue;
      }
      GRef<AtspiStateSet> set;
      s = states(child.get(), deadline, &set);
      if (s == Status::timedOut) return s;
      if (s != Status::success) continue;
      if (atspi_state_set_contains(set.get(), ATSPI_STATE_SHOWING)) {
        *found = std::move(child);
        return Status::success;
      }
      if (visible == nullptr && atspi_state_set_contains(set.get(), ATSPI_STATE_VISIBLE)) {
        visible = std::move(child);
      }
    }
    *found = std::move(visible);
    return Status::success;
  }

  RunLoopDriver& clock;
  const Ewmh* windows;
  std::string busAddress;
  GDBusConnection* session = nullptr;
  TurnSource* turnSource = nullptr;
  Picture memo;
  // Bus name -> the ping that will let the application back in (null when it could not be
  // sent: the application then stays out).
  std::map<std::string, DBusPendingCall*> unresponsive;
  // Connections to the accessibility bus -> their process.
  std::map<std::string, long> processes;
  std::map<AtspiAccessible*, Lasting> lastingElements;
  // Whether access has been on in this session, and why presses are being refused for want of
  // a bus to ask (empty: they are not).
  bool everOn = false;
  std::string refusing;
  // The session bus name of the accessibility bus's launcher that last answered, and whether a
  // new one has answered since libatspi connected.
  std::string launcher;
  bool busReplaced = false;
  bool atspiConnectedOnce = false;
  // The questions sent to other processes (the session bus, the accessibility bus and its
  // applications), for the benches.
  uint64_t questions = 0;
  // The idle sources of the hit tests asked with a reply and not yet answered, and those still
  // waiting for their application's ping.
  std::vector<guint> pendingReplies;
  std::vector<PendingReply*> pendingPings;
  // The process of a window -> the bus name of its application, as the hit tests found them.
  std::map<long, std::string> shownBy;
};

AtSpiAccessibility::AtSpiAccessibility(RunLoopDriver& clock, const Ewmh* windows,
                                       const std::string& sessionBusAddress)
    : d_(std::make_unique<Internals>(clock, windows, sessionBusAddress)) {}

AtSpiAccessibility::~AtSpiAccessibility() = default;

bool AtSpiAccessibility::enabled() {
  return d_->isEnabled();
}

AccessibilityService::Status AtSpiAccessibility::elementAtPosition(NSPoint point,
                                                                   AccessibilityHandle* element) {
  *element = nullptr;
  Status ready = d_->readyToAsk();
  if (ready != Status::success) return ready;
  return d_->hitTest(point, element);
}

void AtSpiAccessibility::elementAtPositionWithReply(NSPoint point, ElementReply reply) {
  if (!d_->isEnabled()) {
    reply(Status::disabled, nullptr);
    return;
  }
  auto* waiting =
      new PendingReply{this, d_.get(), point, std::move(reply), static_cast<int>(d_->access())};
  waiting->target = d_->applicationShowing(point);
  if (!waiting->target.empty() && !d_->isUnresponsive(waiting->target) &&
      d_->answerAfterPing(waiting)) {
    return;
  }
  d_->answerAtNextTurn(waiting);
}

AccessibilityService::Status AtSpiAccessibility::attributeNames(const AccessibilityHandle& element,
                                                                std::vector<std::string>* names) {
  names->clear();
  AtspiAccessible* a = accessibleOf(element);
  if (a == nullptr) return Status::invalidElement;
  // The title is listed for every element and reads as no value when it has no name: asking
  // for the name here as well would double the queries of every lineage walk.
  *names = {"AXRole", "AXTitle"};
  if (pathOf(a) == kApplicationPath) return Status::success;  // no parent, no place on screen
  names->push_back("AXParent");
  GRef<AtspiComponent> iface;
  Status s = d_->component(a, std::nullopt, &iface);
  if (s != Status::success) return s;
  if (iface != nullptr) {
    names->push_back("AXPosition");
    names->push_back("AXSize");
  }
  return Status::success;
}

AccessibilityService::Status AtSpiAccessibility::attributeValue(const AccessibilityHandle& element,
                                                                const std::string& attribute,
                                                                Value* value) {
  AtspiAccessible* a = accessibleOf(element);
  if (a == nullptr) return Status::invalidElement;
  if (attribute == "AXRole") {
    AtspiRole role = ATSPI_ROLE_INVALID;
    Status s = d_->role(a, std::nullopt, &role);
    if (s != Status::success) return s;
    bool multiLine = false;
    if (atspiRoleIsText(role)) {
      GRef<AtspiStateSet> set;
      s = d_->states(a, std::nullopt, &set);
      if (s != Status::success) return s;
      multiLine = atspi_state_set_contains(set.get(), ATSPI_STATE_MULTI_LINE);
    }
    *value = std::string(axRoleForAtspiRole(role, multiLine));
    return Status::success;
  }
  if (attribute == "AXTitle") {
    std::string name;
    Status s = d_->name(a, &name);
    if (s != Status::success) return s;
    if (name.empty()) return Status::noValue;
    *value = std::move(name);
    return Status::success;
  }
  if (attribute == "AXParent") {
    if (pathOf(a) == kApplicationPath) return Status::attributeUnsupported;
    GRef<AtspiAccessible> parent;
    Status s = d_->parent(a, &parent);
    if (s != Status::success) return s;
    // A GTK 3 page tab's child is its page, which lies beside the tab on the screen, not
    // inside it (the tab's extents are its label, or invalid with the tabs hidden): the page
    // belongs to the tab list, or every text in a tabbed window would be under a tab. A child
    // inside the tab (GTK 4's label) is the tab's own.
    AtspiRole parentRole = ATSPI_ROLE_INVALID;
    if (parent != nullptr && d_->role(parent.get(), std::nullopt, &parentRole) == Status::success &&
        parentRole == ATSPI_ROLE_PAGE_TAB && d_->besideItsTab(a, parent.get())) {
      GRef<AtspiAccessible> tab = std::move(parent);
      s = d_->parent(tab.get(), &parent);
      if (s != Status::success) return s;
    }
    // The desktop above the applications is no element of any application.
    if (parent == nullptr || busNameOf(parent.get()) == kRegistry) return Status::noValue;
    *value = AccessibilityHandle(
        std::make_shared<AtSpiElement>(parent.release(), elementOf(element)->offset));
    return Status::success;
  }
  if (attribute == "AXPosition" || attribute == "AXSize") {
    if (pathOf(a) == kApplicationPath) return Status::attributeUnsupported;
    NSRect frame;
    Status s = d_->extents(a, std::nullopt, &frame);
    if (s != Status::success) return s;
    frame = moved(frame, elementOf(element)->offset);
    if (attribute == "AXPosition") {
      *value = frame.origin;
    } else {
      *value = frame.size;
    }
    return Status::success;
  }
  return Status::attributeUnsupported;
}

std::string AtSpiAccessibility::describe(const AccessibilityHandle& element) {
  AtspiAccessible* a = accessibleOf(element);
  return a != nullptr ? busNameOf(a) + pathOf(a) : "?";
}

uint64_t AtSpiAccessibility::questionsAsked() const {
  return d_->questions;
}

std::vector<std::string> AtSpiAccessibility::unresponsiveApplications() const {
  std::vector<std::string> names;
  for (const auto& [name, pending] : d_->unresponsive) names.push_back(name);
  return names;
}

}  // namespace pellum::lnx
