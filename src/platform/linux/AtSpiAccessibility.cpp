#include "platform/linux/AtSpiAccessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "platform/Process.h"
#include "platform/linux/AtSpiRoles.h"
#include "platform/linux/CallbackLink.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/GDBusTask.h"

namespace pellum::lnx {

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
constexpr const char* kLauncher = "org.a11y.Bus";
constexpr const char* kLauncherPath = "/org/a11y/bus";
constexpr Nanos kMillisecond = 1'000'000;
constexpr size_t kMaxProcessesKept = 1024;
constexpr size_t kMaxLasting = 4096;
constexpr int kConnectTimeoutMs = 2000;
constexpr guint32 kScreenCoordinates = 0;  // ATSPI_COORD_TYPE_SCREEN
// The events that keep what this backend remembers true. atk-bridge sends the object events
// whatever is registered; Qt sends only what some listener registered for.
constexpr const char* kEvents[] = {"window:", "object:property-change:accessible-name",
                                   "object:property-change:accessible-role",
                                   "object:property-change:accessible-parent"};

// One accessible object: the connection of its application on the accessibility bus and its path.
struct Ref {
  std::string bus, path;
  bool null() const { return path.empty() || path == kNullPath; }
  friend auto operator<=>(const Ref&, const Ref&) = default;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// (so), with an empty name standing for the application that answered.
Ref refFrom(GVariant* so, const std::string& answeredBy) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &bus, &path);
  Ref r{bus != nullptr ? bus : "", path != nullptr ? path : ""};
  if (r.bus.empty()) r.bus = answeredBy;
  return r;
}

NSRect moved(NSRect r, NSPoint by) {
  return NSMakeRect(NSMinX(r) + by.x, NSMinY(r) + by.y, NSWidth(r), NSHeight(r));
}

NSRect rectOf(const RootRect& r) {
  return NSMakeRect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                    static_cast<float>(r.height));
}

bool hasState(uint64_t states, AtspiStateType state) {
  return (states >> static_cast<int>(state) & 1) != 0;
}

void logLine(const std::string& line) {
  if (Process::currentOrNull() != nullptr) LogLine(line);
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

using Status = AccessibilityService::Status;

// What one piece of work read that may change at any time (states, extents, children): a hit
// test and the reads of what it found see one picture of the desktop, and ask each question
// once. A picture is current for the turn of the main loop it was made in; one made for a reply
// is current while the reply runs.
struct Picture {
  struct Facts {
    std::optional<uint64_t> states;
    std::optional<std::pair<Status, NSRect>> extents;
    std::optional<int> childCount;
    std::optional<std::vector<Ref>> children;
    std::map<int, Ref> childAt;
  };
  std::map<Ref, Facts> facts;
  uint64_t turn = 0;
  bool pinned = false;
};

// A handle: the object, the offset its extents lack to be in root coordinates (the origin of
// its X window, for a toolkit that reports extents relative to the window; zero for the others),
// and the picture that the hit test which found it made.
struct AtSpiElement final : AccessibilityElement {
  AtSpiElement(Ref r, NSPoint o, std::shared_ptr<Picture> p)
      : ref(std::move(r)), offset(o), picture(std::move(p)) {}
  Ref ref;
  NSPoint offset;
  std::shared_ptr<Picture> picture;
};

const AtSpiElement* elementOf(const AccessibilityHandle& handle) {
  return dynamic_cast<const AtSpiElement*>(handle.get());
}

// Waits for a new connection to an address, on the thread-default main context, for at most
// timeoutMs. The connection is made with the process's main context as its own, so that its
// "closed" signal and what is subscribed on it are dispatched by the main loop.
struct ConnectAwaiter {
  std::string address;
  int timeoutMs;
  struct Slot {
    std::coroutine_handle<> waiter;
    GDBusConnection* made = nullptr;
    GCancellable* cancel = nullptr;
    GSource* timer = nullptr;
    bool ok = false;
    int holders = 2;
  };
  Slot* slot = nullptr;

  static void release(Slot* s) {
    if (--s->holders > 0) return;
    if (s->timer != nullptr) {
      g_source_destroy(s->timer);
      g_source_unref(s->timer);
    }
    if (s->made != nullptr) g_object_unref(s->made);
    g_object_unref(s->cancel);
    delete s;
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    slot = new Slot{h};
    slot->cancel = g_cancellable_new();
    slot->made = onMainContext([&] {
      return G_DBUS_CONNECTION(g_object_new(G_TYPE_DBUS_CONNECTION, "address", address.c_str(),
                                            "flags", flags, "exit-on-close", FALSE, nullptr));
    });
    slot->timer = g_timeout_source_new(static_cast<guint>(std::max(1, timeoutMs)));
    g_source_set_callback(
        slot->timer,
        [](gpointer data) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(data));
          return G_SOURCE_REMOVE;
        },
        slot->cancel, nullptr);
    g_source_attach(slot->timer, g_main_context_get_thread_default());
    g_async_initable_init_async(
        G_ASYNC_INITABLE(slot->made), G_PRIORITY_DEFAULT, slot->cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Slot*>(data);
          s->ok = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr);
          std::coroutine_handle<> waiter = s->waiter;
          release(s);
          if (waiter) waiter.resume();
        },
        slot);
  }
  GDBusConnection* await_resume() {
    GDBusConnection* made = slot->ok ? std::exchange(slot->made, nullptr) : nullptr;
    slot->waiter = nullptr;
    release(std::exchange(slot, nullptr));
    return made;
  }
  ~ConnectAwaiter() {
    if (slot == nullptr) return;
    slot->waiter = nullptr;
    g_cancellable_cancel(slot->cancel);
    release(slot);
  }
};

}  // namespace

struct AtSpiAccessibility::Internals {
  using Link = CallbackLink<Internals>;
  enum class Access { unknown, off, on, cannotAsk };

  // One piece of work: a hit test, or the reads of an element, with its deadline.
  struct Ask {
    Nanos deadline;
    bool sync;  // run on a context of its own, the main loop waiting
    std::shared_ptr<Picture> picture;
    int asked = 0;
  };
  struct Hit {
    Status status = Status::success;
    Ref element;
    NSPoint offset{};
  };
  struct Candidate {
    Ref window;
    NSRect frame;
    bool popup = false;
    bool active = false;
    // The frame reads as missing or (-1,-1,-1,-1), as Swing's through the ATK bridge does.
    bool invalidFrame = false;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };
  // An application's showing windows as last read, and the X windows (with their rectangles)
  // that they were read for: the window system tells when they may have changed.
  struct Windows {
    bool valid = false;
    uint64_t generation = 0;
    std::vector<Candidate> list;
    std::map<Ewmh::Window, RootRect> confirmed;
  };
  // What holds for as long as an element lives, unless its application says it changed.
  struct Lasting {
    std::optional<AtspiRole> role;
    std::optional<Ref> parent;
    std::optional<std::string> name;
    std::optional<bool> component;
    // For a window: its X window's title when its name was last known to hold.
    std::optional<std::string> shownTitle;
  };
  // An application that did not answer in time: pinged, then passed over while its ping goes
  // unanswered.
  struct Health {
    bool unresponsive = false;
    Event settled;
  };

  Internals(RunLoopDriver& c, const Ewmh* w, std::string address)
      : clock(c), windows(w), sessionAddress(std::move(address)), link(new Link{this}) {
    turnSource = reinterpret_cast<TurnSource*>(g_source_new(&kTurnFuncs, sizeof(TurnSource)));
    turnSource->turns = 0;
    g_source_attach(&turnSource->base, nullptr);
    privateContext = g_main_context_new();
    cancellable = g_cancellable_new();
  }

  ~Internals() {
    // Replies not yet given are dropped with their callers' state.
    jobs.destroyAll();
    link->owner = nullptr;
    g_cancellable_cancel(cancellable);
    dropBus(false);
    dropSession();
    for (guint idle : idles) g_source_remove(idle);
    g_source_destroy(&turnSource->base);
    g_source_unref(&turnSource->base);
    g_main_context_unref(privateContext);
    g_object_unref(cancellable);
    Link::release(link);
  }

  uint64_t turn() const { return turnSource->turns; }

  template <class T>
  T runSync(Task<T> task) {
    return runToCompletion(std::move(task), privateContext);
  }

  Ask syncAsk(std::shared_ptr<Picture> picture = nullptr) {
    if (picture == nullptr || (!picture->pinned && picture->turn != turn())) {
      if (picture == nullptr) picture = std::make_shared<Picture>();
      picture->facts.clear();
      picture->turn = turn();
    }
    return Ask{clock.now() + kQueryBudget, true, std::move(picture)};
  }

  Ask asyncAsk() {
    auto picture = std::make_shared<Picture>();
    picture->turn = turn();
    return Ask{clock.now() + kHitTestBudget, false, std::move(picture)};
  }

  int remainingMs(const Ask& a) const {
    Nanos left = a.deadline - clock.now();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<Nanos>(left / kMillisecond, 1'000'000));
  }

  // Runs fn on the main loop: directly when this is it, else at its next turn. A coroutine of
  // the main loop is never resumed from a synchronous read, whose context is its own.
  void onMainLoop(std::function<void()> fn) {
    if (g_main_context_get_thread_default() == nullptr ||
        g_main_context_get_thread_default() == g_main_context_default()) {
      fn();
      return;
    }
    struct Call {
      Internals* owner;
      std::function<void()> fn;
      guint id = 0;
    };
    auto* call = new Call{this, std::move(fn)};
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          std::erase(c->owner->idles, c->id);
          c->fn();
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    call->id = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    idles.push_back(call->id);
  }

  // ---- The session's accessibility status ----

  // Our own connection to the session bus rather than GIO's shared one, which would end the
  // process when the bus closes. Made again when the bus went away, at most once a turn.
  GDBusConnection* sessionBus() {
    if (session != nullptr && !g_dbus_connection_is_closed(session)) return session;
    dropSession();
    if (sessionTriedAt == turn() + 1) return nullptr;
    sessionTriedAt = turn() + 1;
    std::string address = sessionAddress;
    if (address.empty()) {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (found == nullptr) return nullptr;
      address = found;
      g_free(found);
    }
    // It ends under a flood of messages sent to it: the next question makes a new one.
    session = onMainContext([&] { return connectClosingUnderFloods(address); });
    if (session == nullptr) return nullptr;
    ++questions;  // Hello
    sessionClosedHandler =
        g_signal_connect_data(session, "closed", G_CALLBACK(&Internals::sessionClosed),
                              Link::hold(link), &Link::releaseClosure, GConnectFlags{});
    onMainContext([&] {
      sessionSubscriptions.push_back(
          subscribe(session, kDaemon, kDaemon, "NameOwnerChanged", kDaemonPath, kLauncher));
      sessionSubscriptions.push_back(subscribe(session, nullptr, kProperties, "PropertiesChanged",
                                               kLauncherPath, "org.a11y.Status"));
      return 0;
    });
    return session;
  }

  void dropSession() {
    if (session == nullptr) return;
    for (guint id : sessionSubscriptions) g_dbus_connection_signal_unsubscribe(session, id);
    sessionSubscriptions.clear();
    if (sessionClosedHandler != 0) g_signal_handler_disconnect(session, sessionClosedHandler);
    sessionClosedHandler = 0;
    g_object_unref(session);
    session = nullptr;
    // What it said no longer holds.
    if (access != Access::off) access = Access::unknown;
  }

  static void sessionClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<Link*>(data)->owner;
    if (self == nullptr) return;
    self->dropSession();
    self->access = self->everOn ? Access::cannotAsk : Access::off;
  }

  // The session's status: read once, then kept as the launcher's signals tell. A session that
  // has never had an accessibility bus has access off; once it has been on, a status that
  // cannot be read (the session bus or the launcher gone) is not "off": nothing can tell what
  // is under a press.
  Task<Access> readAccess(Ask& a) {
    // Without a session bus, one is looked for again (once a turn), and what it says counts.
    bool connected = session != nullptr && !g_dbus_connection_is_closed(session);
    if (access != Access::unknown && connected) co_return access;
    GDBusConnection* bus = sessionBus();
    if (bus == nullptr) co_return everOn ? Access::cannotAsk : Access::off;
    if (access != Access::unknown && !connected) access = Access::unknown;
    ++questions;
    // Never auto-started: we only read the state the session is in.
    CallAwaiter get(bus, kLauncher, kLauncherPath, kProperties, "Get",
                    g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                    G_DBUS_CALL_FLAGS_NO_AUTO_START,
                    std::max(1, std::min(kCallTimeoutMs, a.sync ? remainingMs(a) : kCallTimeoutMs)),
                    cancellable);
    Reply reply = co_await get;
    if (access != Access::unknown) co_return access;  // the launcher said meanwhile
    if (!reply.ok()) {
      if (reply.noOwner() && !everOn) {
        access = Access::off;  // until a launcher appears
        co_return access;
      }
      co_return Access::cannotAsk;
    }
    GVariant* value = nullptr;
    g_variant_get(reply.body(), "(v)", &value);
    bool on = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    everOn = everOn || on;
    access = on ? Access::on : Access::off;
    co_return access;
  }

  void statusChanged(GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(params, 1);
    gboolean on = FALSE;
    if (g_variant_lookup(changed, "IsEnabled", "b", &on)) {
      everOn = everOn || on;
      access = on ? Access::on : Access::off;
    }
    g_variant_unref(changed);
    GVariant* invalidated = g_variant_get_child_value(params, 2);
    const gchar** names = g_variant_get_strv(invalidated, nullptr);
    for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
      if (g_strcmp0(*n, "IsEnabled") == 0) access = Access::unknown;
    }
    g_free(names);
    g_variant_unref(invalidated);
  }

  // The launcher went, or another took its place: another bus, which the applications started
  // since are on. The bus of the one before is left for the new one's.
  void launcherChanged(const std::string& owner) {
    access = owner.empty() ? (everOn ? Access::cannotAsk : Access::off) : Access::unknown;
    if (bus != nullptr) dropBus(true);
  }

  // ---- The accessibility bus ----

  // Where the accessibility bus is: what the launcher says, else what the desktop published on
  // the root window, else the environment.
  Task<std::string> busAddress(Ask& a) {
    if (GDBusConnection* s = sessionBus()) {
      ++questions;
      CallAwaiter get(s, kLauncher, kLauncherPath, kLauncher, "GetAddress", nullptr,
                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                      std::max(1, std::min(kCallTimeoutMs, remainingMs(a))), cancellable);
      Reply reply = co_await get;
      if (reply.ok()) {
        const gchar* told = nullptr;
        g_variant_get(reply.body(), "(&s)", &told);
        std::string address = told != nullptr ? told : "";
        if (!address.empty()) co_return address;
      }
    }
    std::string address;
    if (windows != nullptr) address = windows->accessibilityBusAddress().value_or("");
    const char* environment = std::getenv("AT_SPI_BUS_ADDRESS");
    if (address.empty() && environment != nullptr) address = environment;
    co_return address;
  }

  // Ready to ask the applications: a live connection to the accessibility bus, made again when
  // the one before went away.
  Task<Status> connectBus(Ask& a) {
    if (bus != nullptr && !g_dbus_connection_is_closed(bus)) co_return Status::success;
    if (bus != nullptr) dropBus(true);
    if (connecting && !a.sync) {
      auto settled = busSettled.wait(remainingMs(a));
      co_await settled;
      co_return bus != nullptr ? Status::success : Status::failure;
    }
    connecting = true;
    uint64_t attempt = ++connectAttempts;
    std::string address = co_await busAddress(a);
    GDBusConnection* made = nullptr;
    if (!address.empty()) {
      ConnectAwaiter connect{address, std::min(kConnectTimeoutMs, remainingMs(a))};
      made = co_await connect;
    }
    if (attempt != connectAttempts || bus != nullptr) {
      // Another attempt took over meanwhile.
      if (made != nullptr) {
        g_dbus_connection_close(made, nullptr, nullptr, nullptr);
        g_object_unref(made);
      }
      co_return bus != nullptr ? Status::success : Status::failure;
    }
    connecting = false;
    if (made == nullptr) {
      onMainLoop([this] { busSettled.notifyAll(); });
      co_return Status::failure;
    }
    bus = made;
    ++questions;  // Hello
    setUpBus();
    onMainLoop([this] { busSettled.notifyAll(); });
    co_return Status::success;
  }

  guint subscribe(GDBusConnection* connection, const char* sender, const char* interface,
                  const char* member, const char* path, const char* arg0) {
    ++questions;  // AddMatch
    return g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &Internals::signalArrived,
                                              Link::hold(link), &Link::release);
  }

  void setUpBus() {
    busClosedHandler =
        g_signal_connect_data(bus, "closed", G_CALLBACK(&Internals::busClosed), Link::hold(link),
                              &Link::releaseClosure, GConnectFlags{});
    onMainContext([&] {
      busSubscriptions.push_back(
          subscribe(bus, kDaemon, kDaemon, "NameOwnerChanged", kDaemonPath, nullptr));
      busSubscriptions.push_back(subscribe(bus, nullptr, "org.a11y.atspi.Event.Object",
                                           "ChildrenChanged", kRootPath, nullptr));
      busSubscriptions.push_back(
          subscribe(bus, nullptr, "org.a11y.atspi.Event.Window", nullptr, nullptr, nullptr));
      for (const char* property : {"accessible-name", "accessible-role", "accessible-parent"}) {
        busSubscriptions.push_back(subscribe(bus, nullptr, "org.a11y.atspi.Event.Object",
                                             "PropertyChange", nullptr, property));
      }
      registerEvents();
      return 0;
    });
  }

  // Tells the registry which events we listen to, so that toolkits that send only those send
  // them. Nothing waits for its answer.
  void registerEvents() {
    for (const char* event : kEvents) {
      ++questions;
      g_dbus_connection_call(bus, kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                             "RegisterEvent", g_variant_new("(s)", event), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }

  // Forgets the bus and all it told. lost: it went away under us, which presses are refused
  // for until another is reached.
  void dropBus(bool lost) {
    if (bus == nullptr) return;
    for (guint id : busSubscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
    busSubscriptions.clear();
    if (busClosedHandler != 0) g_signal_handler_disconnect(bus, busClosedHandler);
    busClosedHandler = 0;
    g_object_unref(bus);
    bus = nullptr;
    busLost = busLost || lost;
    registered.reset();
    processes.clear();
    windowsOfApp.clear();
    lasting.clear();
    roots.clear();
    while (!health.empty()) clearHealth(health.begin()->first);
  }

  static void busClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<Link*>(data)->owner;
    if (self != nullptr) self->dropBus(true);
  }

  static void signalArrived(GDBusConnection* connection, const gchar* sender, const gchar* path,
                            const gchar* interface, const gchar* member, GVariant* params,
                            gpointer data) {
    auto* self = static_cast<Link*>(data)->owner;
    if (self == nullptr) return;
    std::string from = sender != nullptr ? sender : "";
    if (g_strcmp0(member, "NameOwnerChanged") == 0) {
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
      const gchar *name = nullptr, *before = nullptr, *after = nullptr;
      g_variant_get(params, "(&s&s&s)", &name, &before, &after);
      if (connection == self->session) {
        if (g_strcmp0(name, kLauncher) == 0) self->launcherChanged(after);
      } else if (connection == self->bus) {
        if (g_strcmp0(name, kRegistry) == 0) {
          self->registered.reset();
          if (*after != '\0') self->registerEvents();  // a new registry knows none
        } else if (name[0] == ':' && *after == '\0') {
          self->forget(name);
        }
      }
      return;
    }
    if (g_strcmp0(member, "PropertiesChanged") == 0) {
      if (connection == self->session) self->statusChanged(params);
      return;
    }
    if (connection != self->bus) return;
    if (g_strcmp0(interface, "org.a11y.atspi.Event.Window") == 0) {
      self->windowsChanged(from);
      return;
    }
    if (g_strcmp0(member, "ChildrenChanged") == 0) {
      // A root's children: an application's windows, or the registry's applications.
      bool application =
          self->windowsOfApp.count(from) != 0 ||
          (self->registered && std::any_of(self->registered->begin(), self->registered->end(),
                                           [&](const Ref& r) { return r.bus == from; }));
      if (application) {
        self->windowsChanged(from);
      } else {
        self->registered.reset();
      }
      return;
    }
    if (g_strcmp0(member, "PropertyChange") == 0 && params != nullptr &&
        g_variant_n_children(params) > 0) {
      GVariant* detail = g_variant_get_child_value(params, 0);
      std::string what = g_variant_is_of_type(detail, G_VARIANT_TYPE_STRING)
                             ? g_variant_get_string(detail, nullptr)
                             : "";
      g_variant_unref(detail);
      auto it = self->lasting.find(Ref{from, path != nullptr ? path : ""});
      if (it == self->lasting.end()) return;
      if (what == "accessible-name") it->second.name.reset();
      if (what == "accessible-role") it->second.role.reset();
      if (what == "accessible-parent") it->second.parent.reset();
    }
  }

  void windowsChanged(const std::string& application) {
    auto it = windowsOfApp.find(application);
    if (it == windowsOfApp.end()) return;
    it->second.valid = false;
    ++it->second.generation;
  }

  // An application that left the bus, with everything known of it.
  void forget(const std::string& name) {
    processes.erase(name);
    windowsOfApp.erase(name);
    clearHealth(name);
    std::erase_if(lasting, [&](const auto& entry) { return entry.first.bus == name; });
    if (registered) std::erase_if(*registered, [&](const Ref& r) { return r.bus == name; });
    std::erase_if(roots, [&](const Ref& r) { return r.bus == name; });
  }

  // Says once in the log that presses are refused for want of something to ask, and why, and
  // once that they no longer are. One going takes others with it (a bus that dies ends its
  // launcher): what follows while presses are refused is not said again.
  void report(const std::string& problem) {
    if (problem.empty() == refusing.empty()) return;
    if (!problem.empty()) {
      logLine("Accessibility: " + problem + "; long presses are refused");
    } else {
      logLine("Accessibility: the accessibility bus answers again");
    }
    refusing = problem;
  }

  Task<Status> ready(Ask& a) {
    Access now = co_await readAccess(a);
    if (now == Access::off) co_return Status::disabled;
    std::string problem;
    if (now == Access::cannotAsk) {
      problem = "cannot ask the session whether accessibility is on";
    } else {
      bool wasLost = busLost;
      Status s = co_await connectBus(a);
      if (s != Status::success) {
        problem = wasLost ? "the accessibility bus went away and cannot be reached again yet"
                          : "the accessibility bus cannot be reached";
      } else {
        busLost = false;
      }
    }
    report(problem);
    co_return problem.empty() ? Status::success : Status::failure;
  }

  // ---- Applications that do not answer ----

  bool isUnresponsive(const std::string& name) const {
    auto it = health.find(name);
    return it != health.end() && it->second.unresponsive;
  }

  // Lets the application in again: the waiters find it healthy.
  void clearHealth(const std::string& name) {
    auto node = health.extract(name);
    if (node.empty()) return;
    node.mapped().settled.notifyAll();
  }

  // A question to it went unanswered for as long as it could wait: a ping tells slow from hung.
  // Unanswered within kPingTimeoutMs, the application is passed over until it answers one.
  Job judge(JobSet&, std::string name) {
    if (bus == nullptr || health.count(name) != 0) co_return;
    GDBusConnection* on = bus;
    health[name];
    ++questions;
    CallAwaiter ping(on, name, "/", kPeer, "Ping", nullptr, nullptr,
                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kPingTimeoutMs, cancellable);
    Reply reply = co_await ping;
    auto it = health.find(name);
    if (it == health.end() || on != bus) co_return;
    if (!reply.timedOut()) {
      clearHealth(name);  // it answered: slow, not hung; or it left
      co_return;
    }
    it->second.unresponsive = true;
    it->second.settled.notifyAll();
    co_await letInWhenItAnswers(on, name);
  }

  // The same judgement made at once, for a synchronous question.
  Task<bool> judgeNow(const std::string& name) {
    if (bus == nullptr || health.count(name) != 0) co_return false;
    GDBusConnection* on = bus;
    ++questions;
    CallAwaiter ping(on, name, "/", kPeer, "Ping", nullptr, nullptr,
                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable);
    Reply reply = co_await ping;
    if (!reply.timedOut() || on != bus || health.count(name) != 0) co_return false;
    health[name].unresponsive = true;
    onMainContext([&] {
      waitForAnswer(jobs, name);
      return 0;
    });
    co_return true;
  }

  Job waitForAnswer(JobSet&, std::string name) { co_await letInWhenItAnswers(bus, name); }

  // A ping that waits as long as it takes: its answer, or the bus's error when the application
  // leaves, lets the application in again.
  Task<bool> letInWhenItAnswers(GDBusConnection* on, const std::string& name) {
    ++questions;
    CallAwaiter ping(on, name, "/", kPeer, "Ping", nullptr, nullptr,
                     G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, cancellable);
    Reply reply = co_await ping;
    if (on == bus) clearHealth(name);
    co_return true;
  }

  // ---- Questions ----

  // One question to the application (or the registry, or the bus) named `to`, within the
  // work's deadline. An application that a ping is out for is waited for (asynchronous work) or
  // passed over (synchronous work); one that did not answer its ping is passed over.
  Task<Status> query(Ask& a, const std::string& to, const std::string& path, const char* interface,
                     const char* method, GVariant* params, const char* replyType, Reply* out) {
    CallAwaiter call(bus, to, path, interface, method, params,
                     replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                     G_DBUS_CALL_FLAGS_NONE, 0, cancellable);
    if (bus == nullptr) co_return Status::failure;
    for (;;) {
      auto it = health.find(to);
      if (it == health.end()) break;
      if (it->second.unresponsive || a.sync) co_return Status::timedOut;
      int left = remainingMs(a);
      if (left <= 1) co_return Status::timedOut;
      auto settled = it->second.settled.wait(left);
      co_await settled;
      if (bus == nullptr) co_return Status::failure;
    }
    if (++a.asked > kMaxQuestions) co_return Status::failure;
    int left = remainingMs(a);
    if (left <= 1) co_return Status::timedOut;
    call.connection = bus;
    call.timeoutMs = a.sync ? std::min(left, kCallTimeoutMs) : left;
    ++questions;
    Reply reply = co_await call;
    if (reply.ok()) {
      *out = std::move(reply);
      co_return Status::success;
    }
    if (reply.timedOut()) {
      if (to != kDaemon) {
        if (a.sync) {
          co_await judgeNow(to);
        } else {
          onMainContext([&] {
            judge(jobs, to);
            return 0;
          });
        }
      }
      co_return Status::timedOut;
    }
    if (reply.unsupported()) co_return Status::attributeUnsupported;
    co_return Status::failure;
  }

  Task<Status> accessible(Ask& a, const Ref& of, const char* method, GVariant* params,
                          const char* replyType, Reply* out) {
    return query(a, of.bus, of.path, kAccessible, method, params, replyType, out);
  }

  Task<Status> property(Ask& a, const Ref& of, const char* name, GVariant** value) {
    Reply reply;
    Status s = co_await query(a, of.bus, of.path, kProperties, "Get",
                              g_variant_new("(ss)", kAccessible, name), "(v)", &reply);
    if (s == Status::success) g_variant_get(reply.body(), "(v)", value);
    co_return s;
  }

  Lasting& lastingOf(const Ref& object) {
    if (lasting.size() >= kMaxLasting && lasting.count(object) == 0) lasting.clear();
    return lasting[object];
  }

  Picture::Facts& facts(Ask& a, const Ref& object) { return a.picture->facts[object]; }

  // Whether an object is an application, as the registry lists them: it has no parent and no
  // place on the screen.
  bool isApplication(const Ref& object) const {
    return object.path == kRootPath || std::find(roots.begin(), roots.end(), object) != roots.end();
  }

  Task<Status> role(Ask& a, const Ref& object, AtspiRole* out) {
    if (isApplication(object)) {
      *out = ATSPI_ROLE_APPLICATION;
      co_return Status::success;
    }
    if (auto it = lasting.find(object); it != lasting.end() && it->second.role) {
      *out = *it->second.role;
      co_return Status::success;
    }
    Reply reply;
    Status s = co_await accessible(a, object, "GetRole", nullptr, "(u)", &reply);
    if (s != Status::success) co_return s;
    guint32 r = 0;
    g_variant_get(reply.body(), "(u)", &r);
    *out = static_cast<AtspiRole>(r);
    lastingOf(object).role = *out;
    co_return Status::success;
  }

  Task<Status> states(Ask& a, const Ref& object, uint64_t* out) {
    if (auto& f = facts(a, object); f.states) {
      *out = *f.states;
      co_return Status::success;
    }
    Reply reply;
    Status s = co_await accessible(a, object, "GetState", nullptr, "(au)", &reply);
    if (s != Status::success) co_return s;
    GVariant* words = g_variant_get_child_value(reply.body(), 0);
    gsize count = 0;
    const guint32* bits =
        static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
    uint64_t set = 0;
    if (count > 0) set |= bits[0];
    if (count > 1) set |= static_cast<uint64_t>(bits[1]) << 32;
    g_variant_unref(words);
    facts(a, object).states = set;
    *out = set;
    co_return Status::success;
  }

  Task<Status> name(Ask& a, const Ref& object, std::string* out) {
    if (auto it = lasting.find(object); it != lasting.end() && it->second.name) {
      *out = *it->second.name;
      co_return Status::success;
    }
    GVariant* value = nullptr;
    Status s = co_await property(a, object, "Name", &value);
    if (s != Status::success) co_return s;
    *out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                              : "";
    g_variant_unref(value);
    lastingOf(object).name = *out;
    co_return Status::success;
  }

  // The parent as the toolkit says; null for none.
  Task<Status> parentOf(Ask& a, const Ref& object, Ref* out) {
    if (auto it = lasting.find(object); it != lasting.end() && it->second.parent) {
      *out = *it->second.parent;
      co_return Status::success;
    }
    GVariant* value = nullptr;
    Status s = co_await property(a, object, "Parent", &value);
    if (s != Status::success) co_return s;
    *out = g_variant_is_of_type(value, G_VARIANT_TYPE("(so)")) ? refFrom(value, object.bus) : Ref{};
    g_variant_unref(value);
    lastingOf(object).parent = *out;
    co_return Status::success;
  }

  void learnComponent(const Ref& object, Status s) {
    if (s == Status::success || s == Status::failure) lastingOf(object).component = true;
    if (s == Status::attributeUnsupported) lastingOf(object).component = false;
  }

  // Whether the object has a place on the screen (the Component interface).
  Task<Status> hasComponent(Ask& a, const Ref& object, bool* out) {
    if (auto it = lasting.find(object); it != lasting.end() && it->second.component) {
      *out = *it->second.component;
      co_return Status::success;
    }
    Reply reply;
    Status s = co_await accessible(a, object, "GetInterfaces", nullptr, "(as)", &reply);
    if (s != Status::success) co_return s;
    const gchar** names = nullptr;
    g_variant_get(reply.body(), "(^a&s)", &names);
    bool found = false;
    for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
      found = found || g_strcmp0(*n, kComponent) == 0;
    }
    g_free(names);
    lastingOf(object).component = found;
    *out = found;
    co_return Status::success;
  }

  // Screen extents: success, failure when they read as invalid, attributeUnsupported for an
  // object with no place on the screen.
  Task<Status> extents(Ask& a, const Ref& object, NSRect* out) {
    if (auto& f = facts(a, object); f.extents) {
      *out = f.extents->second;
      co_return f.extents->first;
    }
    Reply reply;
    Status s = co_await query(a, object.bus, object.path, kComponent, "GetExtents",
                              g_variant_new("(u)", kScreenCoordinates), "((iiii))", &reply);
    NSRect rect = NSZeroRect;
    if (s == Status::success) {
      gint32 x = 0, y = 0, w = 0, h = 0;
      g_variant_get(reply.body(), "((iiii))", &x, &y, &w, &h);
      rect = NSMakeRect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                        static_cast<float>(h));
      if (w < 0 || h < 0) s = Status::failure;
    }
    if (s == Status::timedOut) co_return s;
    learnComponent(object, s);
    facts(a, object).extents = std::pair{s, rect};
    *out = rect;
    co_return s;
  }

  // The child the toolkit finds at a point, in screen coordinates; null for none.
  Task<Status> childAtPoint(Ask& a, const Ref& object, int x, int y, Ref* out) {
    Reply reply;
    Status s = co_await query(a, object.bus, object.path, kComponent, "GetAccessibleAtPoint",
                              g_variant_new("(iiu)", x, y, kScreenCoordinates), "((so))", &reply);
    if (s != Status::timedOut) learnComponent(object, s);
    if (s != Status::success) co_return s;
    GVariant* so = g_variant_get_child_value(reply.body(), 0);
    *out = refFrom(so, object.bus);
    g_variant_unref(so);
    co_return Status::success;
  }

  Task<Status> childCount(Ask& a, const Ref& object, int* out) {
    if (auto& f = facts(a, object); f.childCount) {
      *out = *f.childCount;
      co_return Status::success;
    }
    GVariant* value = nullptr;
    Status s = co_await property(a, object, "ChildCount", &value);
    if (s != Status::success) co_return s;
    *out = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(value) : 0;
    g_variant_unref(value);
    facts(a, object).childCount = *out;
    co_return Status::success;
  }

  Task<Status> children(Ask& a, const Ref& object, std::vector<Ref>* out) {
    if (auto& f = facts(a, object); f.children) {
      *out = *f.children;
      co_return Status::success;
    }
    Reply reply;
    Status s = co_await accessible(a, object, "GetChildren", nullptr, "(a(so))", &reply);
    if (s != Status::success) co_return s;
    GVariant* list = g_variant_get_child_value(reply.body(), 0);
    out->clear();
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    while (GVariant* so = g_variant_iter_next_value(&iter)) {
      Ref r = refFrom(so, object.bus);
      if (!r.null()) out->push_back(std::move(r));
      g_variant_unref(so);
    }
    g_variant_unref(list);
    facts(a, object).children = *out;
    facts(a, object).childCount = static_cast<int>(out->size());
    co_return Status::success;
  }

  Task<Status> childAtIndex(Ask& a, const Ref& object, int index, Ref* out) {
    auto& f = facts(a, object);
    if (f.children) {
      if (index < 0 || index >= static_cast<int>(f.children->size())) co_return Status::failure;
      *out = (*f.children)[index];
      co_return Status::success;
    }
    if (auto it = f.childAt.find(index); it != f.childAt.end()) {
      *out = it->second;
      co_return Status::success;
    }
    Reply reply;
    Status s = co_await accessible(a, object, "GetChildAtIndex", g_variant_new("(i)", index),
                                   "((so))", &reply);
    if (s != Status::success) co_return s;
    GVariant* so = g_variant_get_child_value(reply.body(), 0);
    *out = refFrom(so, object.bus);
    g_variant_unref(so);
    if (out->null()) co_return Status::failure;
    facts(a, object).childAt[index] = *out;
    co_return Status::success;
  }

  // ---- The bus's own answers: the process behind a connection ----

  Task<Status> processOf(Ask& a, const std::string& name, long* pid) {
    if (auto known = processes.find(name); known != processes.end()) {
      *pid = known->second;
      co_return Status::success;
    }
    Reply reply;
    Status s = co_await query(a, kDaemon, kDaemonPath, kDaemon, "GetConnectionUnixProcessID",
                              g_variant_new("(s)", name.c_str()), "(u)", &reply);
    if (s != Status::success) co_return s;
    guint32 found = 0;
    g_variant_get(reply.body(), "(u)", &found);
    // Connections come and go over a session; the ones gone are forgotten as they go, and all
    // now and then.
    if (processes.size() >= kMaxProcessesKept) processes.clear();
    *pid = processes[name] = static_cast<long>(found);
    co_return Status::success;
  }

  // Whether any connection to the accessibility bus belongs to the process.
  Task<Status> processOnBus(Ask& a, long pid, bool* on) {
    Reply reply;
    Status s =
        co_await query(a, kDaemon, kDaemonPath, kDaemon, "ListNames", nullptr, "(as)", &reply);
    if (s != Status::success) co_return s;
    std::vector<std::string> names;
    {
      const gchar** list = nullptr;
      g_variant_get(reply.body(), "(^a&s)", &list);
      for (const gchar** n = list; n != nullptr && *n != nullptr; ++n) names.emplace_back(*n);
      g_free(list);
    }
    *on = false;
    for (const auto& n : names) {
      if (n.empty() || n[0] != ':') continue;  // well-known names stand for unique ones
      long owner = 0;
      s = co_await processOf(a, n, &owner);
      if (s == Status::failure) continue;  // it left meanwhile
      if (s != Status::success) co_return s;
      *on = *on || owner == pid;
    }
    co_return Status::success;
  }

  // ---- Applications and their windows ----

  // The desktop's applications, as the registry lists them; kept until it says they changed.
  Task<Status> applications(Ask& a, std::vector<Ref>* found) {
    if (registered) {
      *found = *registered;
      co_return Status::success;
    }
    uint64_t generation = ++registryReads;
    const Ref desktop{kRegistry, kRootPath};
    Status s = co_await children(a, desktop, found);
    if (s != Status::success) co_return s;
    for (const auto& app : *found) {
      if (app.path != kRootPath && std::find(roots.begin(), roots.end(), app) == roots.end()) {
        roots.push_back(app);
      }
    }
    if (generation == registryReads && bus != nullptr) registered = *found;
    co_return Status::success;
  }

  // The application's showing, non-minimised top-level windows, with their extents, read again.
  Task<Status> readWindows(Ask& a, const Ref& app, std::vector<Candidate>* found) {
    std::vector<Ref> list;
    Status s = co_await children(a, app, &list);
    for (size_t j = 0; s == Status::success && j < list.size(); ++j) {
      Ref window = list[j];
      // A top-level window's parent is the application that lists it.
      lastingOf(window).parent = app;
      uint64_t set = 0;
      s = co_await states(a, window, &set);
      if (s != Status::success) break;
      if (!hasState(set, ATSPI_STATE_SHOWING) || hasState(set, ATSPI_STATE_ICONIFIED)) continue;
      NSRect frame = NSZeroRect;
      s = co_await extents(a, window, &frame);
      if (s == Status::attributeUnsupported) {
        s = Status::success;
        continue;
      }
      bool invalid = s == Status::failure;
      if (s != Status::success && !invalid) break;
      AtspiRole r = ATSPI_ROLE_INVALID;
      s = co_await role(a, window, &r);
      if (s == Status::failure && invalid) {  // it left meanwhile
        s = Status::success;
        continue;
      }
      if (s != Status::success) break;
      bool popup = r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_POPUP_MENU || r == ATSPI_ROLE_MENU ||
                   r == ATSPI_ROLE_TOOL_TIP;
      found->push_back({window, frame, popup, hasState(set, ATSPI_STATE_ACTIVE), invalid});
    }
    co_return s;
  }

  // The application's windows: kept from the last reading when the X window at the point, with
  // its rectangle, is one they were read for and the application has said nothing since; read
  // again otherwise. Without the window system, always read again.
  Task<Status> windowsOf(Ask& a, const Ref& app, const std::optional<Ewmh::TopLevel>& top,
                         std::vector<Candidate>* candidates) {
    {
      Windows& w = windowsOfApp[app.bus];
      if (top && w.valid) {
        auto seen = w.confirmed.find(top->window);
        if (seen != w.confirmed.end() && seen->second == top->frame) {
          candidates->insert(candidates->end(), w.list.begin(), w.list.end());
          co_return Status::success;
        }
      }
    }
    uint64_t generation = windowsOfApp[app.bus].generation;
    std::vector<Candidate> fresh;
    Status s = co_await readWindows(a, app, &fresh);
    if (s != Status::success) co_return s;
    if (bus != nullptr) {
      Windows& w = windowsOfApp[app.bus];
      if (w.generation == generation) {
        if (!w.valid || w.list != fresh) w.confirmed.clear();
        w.list = fresh;
        w.valid = true;
        if (top) w.confirmed[top->window] = top->frame;
      }
    }
    candidates->insert(candidates->end(), fresh.begin(), fresh.end());
    co_return Status::success;
  }

  // The windows of every answering application; gives up at the first time-out.
  Task<Status> everyWindow(Ask& a, const std::optional<Ewmh::TopLevel>& top,
                           std::vector<Candidate>* candidates) {
    std::vector<Ref> apps;
    Status s = co_await applications(a, &apps);
    if (s != Status::success) co_return s;
    for (const auto& app : apps) {
      if (isUnresponsive(app.bus)) continue;
      s = co_await windowsOf(a, app, top, candidates);
      if (s == Status::timedOut) co_return s;
    }
    co_return Status::success;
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

  // Of the candidates, the window that is the X window: the same rectangle, or for a toolkit
  // that reports extents relative to the window, one at 0,0 of the X window's size (with the
  // X window's origin as its offset). A window that draws its own shadow around itself is
  // matched by what lies inside the shadow.
  static Candidate* sameWindow(std::vector<Candidate>& candidates, const Ewmh::TopLevel& top,
                               NSPoint* offset) {
    std::vector<NSRect> frames{rectOf(top.frame)};
    if (top.content) frames.push_back(rectOf(*top.content));
    for (const NSRect& frame : frames) {
      *offset = NSPoint{};
      for (auto& c : candidates) {
        if (!c.invalidFrame && c.frame == frame) return &c;
      }
      if (NSMinX(frame) == 0 && NSMinY(frame) == 0) continue;
      for (auto& c : candidates) {
        if (!c.invalidFrame && c.frame == NSMakeRect(0, 0, NSWidth(frame), NSHeight(frame))) {
          *offset = frame.origin;
          return &c;
        }
      }
    }
    *offset = NSPoint{};
    return nullptr;
  }

  Task<Hit> hitTest(Ask& a, NSPoint point) {
    Hit hit;
    hit.status = co_await ready(a);
    if (hit.status != Status::success) co_return hit;
    hit.status = co_await askHitTest(a, point, &hit);
    // What the reply's reads will ask is read now, so that they do not wait.
    if (hit.status == Status::success && !a.sync) {
      Status s = co_await readLineage(a, hit.element);
      if (s == Status::timedOut) hit.status = s;
    }
    co_return hit;
  }

  Task<Status> askHitTest(Ask& a, NSPoint point, Hit* hit) {
    if (windows == nullptr) co_return co_await hitInAnyWindow(a, point, hit);
    auto top = windows->topLevelAt(static_cast<long>(std::floor(point.x)),
                                   static_cast<long>(std::floor(point.y)));
    if (!top) co_return Status::noValue;  // the bare root
    if (!top->processId) co_return co_await hitInWindowShownAt(a, *top, point, hit);
    std::vector<Ref> apps;
    Status s = co_await applications(a, &apps);
    if (s != Status::success) co_return s;
    std::vector<Candidate> candidates;
    bool matched = false;
    for (const auto& app : apps) {
      long pid = 0;
      s = co_await processOf(a, app.bus, &pid);
      if (s == Status::failure) continue;  // it left meanwhile
      if (s != Status::success) co_return s;
      if (pid != *top->processId) continue;
      matched = true;
      s = co_await windowsOf(a, app, top, &candidates);
      if (s != Status::success) co_return s;
    }
    if (matched) co_return co_await hitInWindowOf(a, candidates, *top, point, hit);
    bool onBus = false;
    s = co_await processOnBus(a, *top->processId, &onBus);
    if (s != Status::success) co_return s;
    // It speaks to the bus and the registry does not know it: the registry is not itself.
    if (onBus) co_return Status::failure;
    // A process that is not on the bus has no accessible window: whatever window of another
    // process has the same size or place, it is not this one.
    co_return Status::noValue;
  }

  // The window on top names no process (a client that does not set _NET_WM_PID): the accessible
  // window that is that X window, by its rectangle, or none. A window beneath is never the answer:
  // the press is over a window without accessibility.
  Task<Status> hitInWindowShownAt(Ask& a, const Ewmh::TopLevel& top, NSPoint point, Hit* hit) {
    std::vector<Candidate> candidates;
    const std::optional<Ewmh::TopLevel> shown = top;
    Status s = co_await everyWindow(a, shown, &candidates);
    if (s != Status::success) co_return s;
    NSPoint offset;
    Candidate* same = sameWindow(candidates, top, &offset);
    if (same == nullptr) co_return Status::noValue;
    co_return co_await descendInWindow(a, *same, top, point, offset, hit);
  }

  // The window of the process on top is the one with the X window's rectangle; or, for a
  // toolkit that reports extents relative to the window, one at 0,0 of the X window's size; or
  // else one that holds the point.
  Task<Status> hitInWindowOf(Ask& a, std::vector<Candidate>& candidates, const Ewmh::TopLevel& top,
                             NSPoint point, Hit* hit) {
    NSPoint offset;
    if (Candidate* same = sameWindow(candidates, top, &offset)) {
      co_return co_await descendInWindow(a, *same, top, point, offset, hit);
    }
    // A window whose frame reads as invalid (Swing's through the ATK bridge) stands where the
    // X window is: the active one of them, or else the last listed. Its children have extents
    // of their own.
    Candidate* invalid = nullptr;
    for (auto& c : candidates) {
      if (c.invalidFrame && (invalid == nullptr || !invalid->active)) invalid = &c;
    }
    if (invalid != nullptr && !top.overrideRedirect) {
      co_return co_await descend(a, invalid->window, point, NSPoint{}, hit);
    }
    // A pop-up of the application that its tree lists as no window of its own (GTK 4's
    // popovers and Qt's menus are children of the widget that opened them): a menu, most
    // likely, and in any case no place to click blind.
    if (top.overrideRedirect) co_return Status::failure;
    Candidate* holding = onTop(candidates, point);
    // Over the application's own X window, where none of its windows is: the shadow or border
    // of client-side decorations, or a window its tree does not list. Nothing is known there.
    if (holding == nullptr) co_return Status::failure;
    co_return co_await descend(a, holding->window, point, NSPoint{}, hit);
  }

  // Downwards from the window that is the X window. A point on the X window outside the
  // accessible window's frame (the shadow that client-side decorations draw) is on no element
  // that the toolkit knows of.
  Task<Status> descendInWindow(Ask& a, const Candidate& window, const Ewmh::TopLevel& top,
                               NSPoint point, NSPoint offset, Hit* hit) {
    // A window's name is its title, and not every toolkit says when that changes (Qt 5 does
    // not): the name kept holds while the window system shows the title it was kept with.
    std::string shown = windows->title(top.window).value_or("");
    Lasting& l = lastingOf(window.window);
    if (l.shownTitle != shown) {
      l.name.reset();
      l.shownTitle = shown;
    }
    if (!window.invalidFrame && !NSPointInRect(point, moved(window.frame, offset))) {
      co_return Status::failure;
    }
    co_return co_await descend(a, window.window, point, offset, hit);
  }

  // Of every answering application's windows, the one on top that holds the point.
  Task<Status> hitInAnyWindow(Ask& a, NSPoint point, Hit* hit) {
    std::vector<Candidate> candidates;
    const std::optional<Ewmh::TopLevel> none;
    Status s = co_await everyWindow(a, none, &candidates);
    if (s != Status::success) co_return s;
    Candidate* top = onTop(candidates, point);
    if (top == nullptr) co_return Status::noValue;
    co_return co_await descend(a, top->window, point, NSPoint{}, hit);
  }

  // Downwards from a window to the deepest element at the point: the toolkit's child at the
  // point, or where it answers nothing, a child by its extents.
  Task<Status> descend(Ask& a, const Ref& from, NSPoint point, NSPoint offset, Hit* hit) {
    int x = static_cast<int>(std::floor(point.x - offset.x));
    int y = static_cast<int>(std::floor(point.y - offset.y));
    int looked = 0;
    Ref current = from;
    Status s = Status::success;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      if (auto it = lasting.find(current); it != lasting.end() && it->second.component == false) {
        break;  // no place on the screen to ask about
      }
      Ref child;
      // A scroll pane's bars lie over what it scrolls (overlay scroll bars, a document view
      // whose extents take in its bars), and toolkits answer the first child that holds the
      // point: the one on top is looked for by extents.
      AtspiRole r = ATSPI_ROLE_INVALID;
      s = co_await role(a, current, &r);
      if (s == Status::timedOut) break;
      if (s == Status::success && r == ATSPI_ROLE_SCROLL_PANE) {
        s = co_await childByExtents(a, current, point, offset, &looked, &child, 0, true);
        if (s == Status::timedOut) break;
        if (s == Status::success && !child.null()) {
          current = child;
          continue;
        }
      }
      s = co_await childAtPoint(a, current, x, y, &child);
      if (s == Status::timedOut || s == Status::attributeUnsupported) break;
      if (s != Status::success || child.null() || child == current) {
        bool partly = false;
        s = co_await childByExtents(a, current, point, offset, &looked, &child, 0, false, &partly);
        // Children left unasked may hold the point, a control among them: the container is
        // not the answer.
        if (s == Status::success && child.null() && partly) s = Status::failure;
        if (s != Status::success || child.null()) break;
      }
      current = child;
    }
    if (s == Status::timedOut || s == Status::failure) co_return s;
    hit->element = current;
    hit->offset = offset;
    co_return Status::success;
  }

  // The last kMaxChildrenPerLevel children, in order: asked in one question when they are all
  // of them (always for a scroll pane, whose children are its content and its bars), else one
  // by one from the last, as they are looked at.
  Task<Status> lastChildren(Ask& a, const Ref& parent, bool few, int* count,
                            std::vector<Ref>* list) {
    if (!few) {
      Status s = co_await childCount(a, parent, count);
      if (s != Status::success) co_return s;
      if (*count > kMaxChildrenPerLevel) co_return Status::success;  // one by one
      if (*count <= 0) {
        list->clear();
        co_return Status::success;
      }
    }
    Status s = co_await children(a, parent, list);
    if (s != Status::success) co_return s;
    *count = static_cast<int>(list->size());
    co_return Status::success;
  }

  // The topmost child whose extents hold the point: showing, or for a toolkit that leaves
  // showing to its windows (GTK 4), visible. The last children first, as toolkits draw them
  // last; at most kMaxChildrenPerLevel of them, and kMaxChildrenLooked in one hit test.
  // A child whose extents say nothing of where its children are is looked through, up to
  // kMaxLookedThrough levels: one with no extents at all (GTK 4's stack pages), extents that
  // read as invalid (a GTK 3 notebook's page tab with its tabs hidden), or a page tab, whose
  // extents are its tab while its child is the whole page.
  //
  // Past the last children, a big container's others are searched in the order that toolkits
  // lay out their lists and grids (childInReadingOrder). Where that finds nothing either, partly
  // (when given) says that not every child was looked at.
  Task<Status> childByExtents(Ask& a, const Ref& parent, NSPoint point, NSPoint offset, int* looked,
                              Ref* found, int through = 0, bool few = false,
                              bool* partly = nullptr) {
    int count = 0;
    std::vector<Ref> list;
    bool listed = false;
    {
      Status s = co_await lastChildren(a, parent, few, &count, &list);
      if (s != Status::success) co_return s == Status::timedOut ? s : Status::success;
      listed = few || count <= kMaxChildrenPerLevel;
    }
    Ref visible;
    for (int i = count - 1; i >= 0 && i >= count - kMaxChildrenPerLevel; --i) {
      if (++*looked > kMaxChildrenLooked) break;
      Ref child;
      Status s = Status::success;
      if (listed) {
        child = list[i];
      } else {
        s = co_await childAtIndex(a, parent, i, &child);
        if (s == Status::timedOut) co_return s;
        if (s != Status::success) continue;
      }
      NSRect frame;
      s = co_await extents(a, child, &frame);
      if (s == Status::timedOut) co_return s;
      bool holds = s == Status::success && NSPointInRect(point, moved(frame, offset));
      if (!holds) {
        bool lookThrough = s == Status::attributeUnsupported || s == Status::failure;
        if (!lookThrough && s == Status::success) {
          AtspiRole r = ATSPI_ROLE_INVALID;
          s = co_await role(a, child, &r);
          if (s == Status::timedOut) co_return s;
          lookThrough = s == Status::success && r == ATSPI_ROLE_PAGE_TAB;
        }
        if (!lookThrough || through >= kMaxLookedThrough) continue;
        Ref inside;
        s = co_await childByExtents(a, child, point, offset, looked, &inside, through + 1);
        if (s == Status::timedOut) co_return s;
        if (!inside.null()) {
          *found = inside;
          co_return Status::success;
        }
        continue;
      }
      uint64_t set = 0;
      s = co_await states(a, child, &set);
      if (s == Status::timedOut) co_return s;
      if (s != Status::success) continue;
      if (hasState(set, ATSPI_STATE_SHOWING)) {
        *found = child;
        co_return Status::success;
      }
      if (visible.null() && hasState(set, ATSPI_STATE_VISIBLE)) visible = child;
    }
    *found = visible;
    int unasked = count - kMaxChildrenPerLevel;
    if (visible.null() && unasked > 0) {
      Status s = co_await childInReadingOrder(a, parent, point, offset, unasked, looked, found);
      if (s == Status::timedOut) co_return s;
      if (partly != nullptr) *partly = found->null();
    }
    co_return Status::success;
  }

  // Among a container's first `end` children, the one that holds the point, for children laid
  // out in reading order (rows from the top, each row from the left: a list, a row, a grid as
  // toolkits fill it), found by halving in a few questions however many there are. A child that
  // holds the point but is not showing, or children in another order, give none.
  Task<Status> childInReadingOrder(Ask& a, const Ref& parent, NSPoint point, NSPoint offset,
                                   int end, int* looked, Ref* found) {
    int low = 0;
    int high = end - 1;
    while (low <= high && ++*looked <= kMaxChildrenLooked) {
      int middle = low + (high - low) / 2;
      Ref child;
      Status s = co_await childAtIndex(a, parent, middle, &child);
      if (s != Status::success) co_return s;
      NSRect frame;
      s = co_await extents(a, child, &frame);
      if (s != Status::success) co_return s;
      NSRect f = moved(frame, offset);
      bool before = false;  // the child comes before the point in reading order
      if (f.origin.y + f.size.height <= point.y) {
        before = true;
      } else if (f.origin.y > point.y) {
        before = false;
      } else if (f.origin.x + f.size.width <= point.x) {
        before = true;
      } else if (f.origin.x > point.x) {
        before = false;
      } else {
        uint64_t set = 0;
        s = co_await states(a, child, &set);
        if (s != Status::success) co_return s;
        if (hasState(set, ATSPI_STATE_SHOWING) || hasState(set, ATSPI_STATE_VISIBLE)) {
          *found = child;
        }
        co_return Status::success;
      }
      if (before) {
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    co_return Status::success;
  }

  // ---- What a caller reads of an element ----

  // Whether a page tab's child lies outside the tab: the tab's extents are invalid, or the
  // child's centre is not inside them.
  Task<Status> besideItsTab(Ask& a, const Ref& child, const Ref& tab, bool* beside) {
    NSRect tabFrame, childFrame;
    Status s = co_await extents(a, tab, &tabFrame);
    if (s == Status::timedOut) co_return s;
    if (s != Status::success) {
      *beside = true;
      co_return Status::success;
    }
    s = co_await extents(a, child, &childFrame);
    if (s == Status::timedOut) co_return s;
    if (s != Status::success) {
      *beside = false;
      co_return Status::success;
    }
    NSPoint centre{NSMinX(childFrame) + NSWidth(childFrame) / 2,
                   NSMinY(childFrame) + NSHeight(childFrame) / 2};
    *beside = !NSPointInRect(centre, tabFrame);
    co_return Status::success;
  }

  // The parent a caller sees: a GTK 3 page tab's child is its page, which lies beside the tab on
  // the screen, not inside it (the tab's extents are its label, or invalid with the tabs
  // hidden): the page belongs to the tab list, or every text in a tabbed window would be under
  // a tab. A child inside the tab (GTK 4's label) is the tab's own. The desktop above the
  // applications is no element of any application: noValue.
  Task<Status> visibleParent(Ask& a, const Ref& object, Ref* out) {
    if (isApplication(object)) co_return Status::attributeUnsupported;
    Ref parent;
    Status s = co_await parentOf(a, object, &parent);
    if (s != Status::success) co_return s;
    if (!parent.null()) {
      AtspiRole parentRole = ATSPI_ROLE_INVALID;
      Status r = co_await role(a, parent, &parentRole);
      if (r == Status::timedOut) co_return r;
      if (r == Status::success && parentRole == ATSPI_ROLE_PAGE_TAB) {
        bool beside = false;
        r = co_await besideItsTab(a, object, parent, &beside);
        if (r == Status::timedOut) co_return r;
        if (beside) {
          Ref tab = parent;
          s = co_await parentOf(a, tab, &parent);
          if (s != Status::success) co_return s;
        }
      }
    }
    if (parent.null() || parent.bus == kRegistry ||
        (parent.path == kRootPath && parent.bus != object.bus)) {
      co_return Status::noValue;
    }
    *out = parent;
    co_return Status::success;
  }

  // Everything that a reply's reads ask of the element and its lineage, read along with the
  // answer: each one's role, name and parent, whether it has a place on the screen, the states
  // of text (whose role name tells one line from many), and the extents of the element and of
  // the untitled scroll area above it that a press is measured by.
  Task<Status> readLineage(Ask& a, const Ref& element) {
    Ref e = element;
    std::optional<Ref> scrollArea;
    for (int i = 0; i <= kMaxDepth * 2 && !e.null(); ++i) {
      std::string title;
      Status s = co_await name(a, e, &title);
      if (s == Status::timedOut) co_return s;
      if (isApplication(e)) break;
      AtspiRole r = ATSPI_ROLE_INVALID;
      s = co_await role(a, e, &r);
      if (s == Status::timedOut) co_return s;
      if (s == Status::success && atspiRoleIsText(r)) {
        uint64_t set = 0;
        s = co_await states(a, e, &set);
        if (s == Status::timedOut) co_return s;
      }
      if (!scrollArea && r == ATSPI_ROLE_SCROLL_PANE && title.empty()) scrollArea = e;
      bool component = false;
      s = co_await hasComponent(a, e, &component);
      if (s == Status::timedOut) co_return s;
      Ref parent;
      s = co_await visibleParent(a, e, &parent);
      if (s == Status::timedOut) co_return s;
      if (s != Status::success) break;
      e = parent;
    }
    NSRect frame;
    const Ref measured = scrollArea.value_or(element);
    Status s = co_await extents(a, measured, &frame);
    co_return s == Status::timedOut ? s : Status::success;
  }

  // ---- The public calls ----

  Job answer(JobSet&, NSPoint point, ElementReply reply) {
    Ask a = asyncAsk();
    Hit hit = co_await hitTest(a, point);
    AccessibilityHandle element;
    if (hit.status == Status::success) {
      element = std::make_shared<AtSpiElement>(hit.element, hit.offset, a.picture);
    }
    // The reads of the reply see what the hit test read.
    a.picture->pinned = true;
    reply(hit.status, std::move(element));
    a.picture->pinned = false;
    a.picture->turn = 0;
  }

  // A hit test asked synchronously: one per point and turn, kept with its picture, failed or not,
  // so that a press start that asks twice waits once.
  struct KeptHit {
    Hit hit;
    std::shared_ptr<Picture> picture;
  };
  const KeptHit& hitAt(NSPoint point) {
    if (hitsTurn != turn()) {
      hits.clear();
      hitsTurn = turn();
    }
    std::pair<int, int> at{static_cast<int>(std::floor(point.x)),
                           static_cast<int>(std::floor(point.y))};
    auto seen = hits.find(at);
    if (seen == hits.end()) {
      Ask a = syncAsk();
      Hit hit = runSync(hitTest(a, point));
      seen = hits.emplace(at, KeptHit{hit, a.picture}).first;
    }
    return seen->second;
  }

  RunLoopDriver& clock;
  const Ewmh* windows;
  std::string sessionAddress;
  Link* link;
  JobSet jobs;
  TurnSource* turnSource = nullptr;
  GMainContext* privateContext = nullptr;
  GCancellable* cancellable = nullptr;
  std::vector<guint> idles;

  GDBusConnection* session = nullptr;
  gulong sessionClosedHandler = 0;
  std::vector<guint> sessionSubscriptions;
  uint64_t sessionTriedAt = 0;
  Access access = Access::unknown;
  bool everOn = false;

  GDBusConnection* bus = nullptr;
  gulong busClosedHandler = 0;
  std::vector<guint> busSubscriptions;
  bool connecting = false;
  uint64_t connectAttempts = 0;
  Event busSettled;
  bool busLost = false;
  std::string refusing;

  std::optional<std::vector<Ref>> registered;
  uint64_t registryReads = 0;
  std::vector<Ref> roots;  // the applications whose root has a path of its own
  std::map<std::string, long> processes;
  std::map<std::string, Windows> windowsOfApp;
  std::map<Ref, Lasting> lasting;
  std::map<std::string, Health> health;

  std::map<std::pair<int, int>, KeptHit> hits;
  uint64_t hitsTurn = 0;

  uint64_t questions = 0;
};

AtSpiAccessibility::AtSpiAccessibility(RunLoopDriver& clock, const Ewmh* windows,
                                       const std::string& sessionBusAddress)
    : d_(std::make_unique<Internals>(clock, windows, sessionBusAddress)) {}

AtSpiAccessibility::~AtSpiAccessibility() = default;

bool AtSpiAccessibility::enabled() {
  Internals::Ask a = d_->syncAsk();
  return d_->runSync(d_->readAccess(a)) != Internals::Access::off;
}

AccessibilityService::Status AtSpiAccessibility::elementAtPosition(NSPoint point,
                                                                   AccessibilityHandle* element) {
  *element = nullptr;
  const Internals::KeptHit& kept = d_->hitAt(point);
  if (kept.hit.status == Status::success) {
    *element = std::make_shared<AtSpiElement>(kept.hit.element, kept.hit.offset, kept.picture);
  }
  return kept.hit.status;
}

void AtSpiAccessibility::elementAtPositionWithReply(NSPoint point, ElementReply reply) {
  // The press start has just read the status: what it knows is not asked again.
  if (d_->access == Internals::Access::off) {
    reply(Status::disabled, nullptr);
    return;
  }
  d_->answer(d_->jobs, point, std::move(reply));
}

AccessibilityService::Status AtSpiAccessibility::attributeNames(const AccessibilityHandle& element,
                                                                std::vector<std::string>* names) {
  names->clear();
  const AtSpiElement* e = elementOf(element);
  if (e == nullptr) return Status::invalidElement;
  // The title is listed for every element and reads as no value when it has no name: asking
  // for the name here as well would double the queries of every lineage walk.
  *names = {"AXRole", "AXTitle"};
  if (d_->isApplication(e->ref)) return Status::success;  // no parent, no place on screen
  names->push_back("AXParent");
  Internals::Ask a = d_->syncAsk(e->picture);
  bool component = false;
  Status s = d_->runSync(d_->hasComponent(a, e->ref, &component));
  if (s != Status::success) return s;
  if (component) {
    names->push_back("AXPosition");
    names->push_back("AXSize");
  }
  return Status::success;
}

AccessibilityService::Status AtSpiAccessibility::attributeValue(const AccessibilityHandle& element,
                                                                const std::string& attribute,
                                                                Value* value) {
  const AtSpiElement* e = elementOf(element);
  if (e == nullptr) return Status::invalidElement;
  Internals::Ask a = d_->syncAsk(e->picture);
  if (attribute == "AXRole") {
    AtspiRole role = ATSPI_ROLE_INVALID;
    Status s = d_->runSync(d_->role(a, e->ref, &role));
    if (s != Status::success) return s;
    bool multiLine = false;
    if (atspiRoleIsText(role)) {
      uint64_t set = 0;
      s = d_->runSync(d_->states(a, e->ref, &set));
      if (s != Status::success) return s;
      multiLine = hasState(set, ATSPI_STATE_MULTI_LINE);
    }
    *value = std::string(axRoleForAtspiRole(role, multiLine));
    return Status::success;
  }
  if (attribute == "AXTitle") {
    std::string name;
    Status s = d_->runSync(d_->name(a, e->ref, &name));
    if (s != Status::success) return s;
    if (name.empty()) return Status::noValue;
    *value = std::move(name);
    return Status::success;
  }
  if (attribute == "AXParent") {
    Ref parent;
    Status s = d_->runSync(d_->visibleParent(a, e->ref, &parent));
    if (s != Status::success) return s;
    *value = AccessibilityHandle(std::make_shared<AtSpiElement>(parent, e->offset, a.picture));
    return Status::success;
  }
  if (attribute == "AXPosition" || attribute == "AXSize") {
    if (d_->isApplication(e->ref)) return Status::attributeUnsupported;
    NSRect frame;
    Status s = d_->runSync(d_->extents(a, e->ref, &frame));
    if (s != Status::success) return s;
    frame = moved(frame, e->offset);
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
  const AtSpiElement* e = elementOf(element);
  return e != nullptr ? e->ref.bus + e->ref.path : "?";
}

uint64_t AtSpiAccessibility::questionsAsked() const {
  return d_->questions;
}

std::vector<std::string> AtSpiAccessibility::unresponsiveApplications() const {
  std::vector<std::string> names;
  for (const auto& [name, h] : d_->health) {
    if (h.unresponsive) names.push_back(name);
  }
  return names;
}

}  // namespace pellum::lnx
