// The session's accessibility status, the connection to the accessibility bus, and the
// events that keep what is known true.

#include "platform/linux/AtSpiAccessibility_Internals.h"

#include <cstdlib>
#include <utility>

#include "platform/linux/DBusNotifications.h"

namespace pellum::lnx {

namespace {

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

// Our own connection to the session bus rather than GIO's shared one, which would end the
// process when the bus closes. Made again when the bus went away, at most once a turn.
GDBusConnection* AtSpiInternals::sessionBus() {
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

void AtSpiInternals::dropSession() {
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

void AtSpiInternals::sessionClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* self = static_cast<Link*>(data)->owner;
  if (self == nullptr) return;
  self->dropSession();
  self->access = self->everOn ? Access::cannotAsk : Access::off;
}

// The session's status: read once, then kept as the launcher's signals tell. A session that
// has never had an accessibility bus has access off; once it has been on, a status that
// cannot be read (the session bus or the launcher gone) is not "off": nothing can tell what
// is under a press.
Task<AtSpiInternals::Access> AtSpiInternals::readAccess(Ask& a) {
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

void AtSpiInternals::statusChanged(GVariant* params) {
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
void AtSpiInternals::launcherChanged(const std::string& owner) {
  access = owner.empty() ? (everOn ? Access::cannotAsk : Access::off) : Access::unknown;
  if (bus != nullptr) dropBus(true);
}

// Where the accessibility bus is: what the launcher says, else what the desktop published on
// the root window, else the environment.
Task<std::string> AtSpiInternals::busAddress(Ask& a) {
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
Task<Status> AtSpiInternals::connectBus(Ask& a) {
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

guint AtSpiInternals::subscribe(GDBusConnection* connection, const char* sender,
                                const char* interface, const char* member, const char* path,
                                const char* arg0) {
  ++questions;  // AddMatch
  return g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                            G_DBUS_SIGNAL_FLAGS_NONE, &Internals::signalArrived,
                                            Link::hold(link), &Link::release);
}

void AtSpiInternals::setUpBus() {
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
void AtSpiInternals::registerEvents() {
  for (const char* event : kEvents) {
    ++questions;
    g_dbus_connection_call(bus, kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                           "RegisterEvent", g_variant_new("(s)", event), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
}

// Forgets the bus and all it told. lost: it went away under us, which presses are refused
// for until another is reached.
void AtSpiInternals::dropBus(bool lost) {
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
  costlyChildAtPoint.clear();
  lasting.clear();
  roots.clear();
  while (!health.empty()) clearHealth(health.begin()->first);
}

void AtSpiInternals::busClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* self = static_cast<Link*>(data)->owner;
  if (self != nullptr) self->dropBus(true);
}

void AtSpiInternals::signalArrived(GDBusConnection* connection, const gchar* sender,
                                   const gchar* path, const gchar* interface, const gchar* member,
                                   GVariant* params, gpointer data) {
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
    if (g_strcmp0(member, "Activate") == 0 || g_strcmp0(member, "Deactivate") == 0) {
      self->activeChanged(from, Ref{from, path != nullptr ? path : ""},
                          g_strcmp0(member, "Activate") == 0);
    } else {
      self->windowsChanged(from);
    }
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

void AtSpiInternals::windowsChanged(const std::string& application) {
  auto it = windowsOfApp.find(application);
  if (it == windowsOfApp.end()) return;
  it->second.valid = false;
  it->second.listed.reset();
  it->second.found.clear();
  ++it->second.generation;
}

// A window became active or inactive: what is kept of the application's windows still holds but
// for that. Without a window manager, GTK says so at every press (the agent's button grab).
void AtSpiInternals::activeChanged(const std::string& application, const Ref& window, bool active) {
  auto it = windowsOfApp.find(application);
  if (it == windowsOfApp.end()) return;
  Windows& w = it->second;
  for (Candidate& c : w.list) {
    if (c.window == window) c.active = active;
  }
  for (auto& [xWindow, found] : w.found) {
    if (found.second.window == window) found.second.active = active;
  }
}

// An application that left the bus, with everything known of it.
void AtSpiInternals::forget(const std::string& name) {
  processes.erase(name);
  windowsOfApp.erase(name);
  costlyChildAtPoint.erase(name);
  clearHealth(name);
  std::erase_if(lasting, [&](const auto& entry) { return entry.first.bus == name; });
  if (registered) std::erase_if(*registered, [&](const Ref& r) { return r.bus == name; });
  std::erase_if(roots, [&](const Ref& r) { return r.bus == name; });
}

// Says once in the log that presses are refused for want of something to ask, and why, and
// once that they no longer are. One going takes others with it (a bus that dies ends its
// launcher): what follows while presses are refused is not said again.
void AtSpiInternals::report(const std::string& problem) {
  if (problem.empty() == refusing.empty()) return;
  if (!problem.empty()) {
    logLine("Accessibility: " + problem + "; long presses are refused");
  } else {
    logLine("Accessibility: the accessibility bus answers again");
  }
  refusing = problem;
}

Task<Status> AtSpiInternals::ready(Ask& a) {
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

}  // namespace pellum::lnx
