/*
 * Finds the accessible element under a point on sway and reads its role, title, parent, position
 * and size over AT-SPI's D-Bus interfaces. A lookup takes the window at the point from sway,
 * matches it to an AT-SPI frame by process, size and state, then descends from that frame child by
 * child. Each element carries its bus name, its path and the global origin of its window's
 * coordinates, so later attribute queries need no new window lookup. Method calls block, each up
 * to kCallTimeoutMs, on a session bus and an accessibility bus connection that are kept and made
 * again once closed.
 */
#include "platform/wayland/SwayAccessibility.h"

#include <gio/gio.h>

#include <cmath>

#include "platform/linux/AtSpiRoles.h"

namespace pellum::wl {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
// A Wayland client does not know where its window is on the screen, so points and extents are
// exchanged relative to the window, and Element::origin converts them.
constexpr guint32 kWindowCoordinates = 1;

using Status = AccessibilityService::Status;

// An element: its application's bus name and its path, and where its window's coordinates
// start in global space.
struct Element : AccessibilityElement {
  std::string name, path;
  NSPoint origin;
};

// Holds either a value or, in status, the reason why there is none. Strings read from the value
// with an & format point into it and must not be used after the Reply is gone.
struct Reply {
  GVariant* value = nullptr;
  Status status = Status::success;
  ~Reply() {
    if (value != nullptr) g_variant_unref(value);
  }
  explicit operator bool() const { return value != nullptr; }
};

// Turns an a(so) array into pairs of bus name and path. The strings are copied, so the caller may
// drop the array right after.
std::vector<std::pair<std::string, std::string>> references(GVariant* array) {
  std::vector<std::pair<std::string, std::string>> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char *name = nullptr, *path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &name, &path)) out.emplace_back(name, path);
  return out;
}

// The reply is a tuple whose first child is an array of 32-bit words, with states numbered from
// the lowest bit of the first word: state 40 is bit 8 of word 1. A state beyond the words sent
// counts as off.
bool hasState(GVariant* states, int state) {
  GVariant* words = g_variant_get_child_value(states, 0);
  gsize n = 0;
  const auto* w = static_cast<const guint32*>(g_variant_get_fixed_array(words, &n, 4));
  bool on = static_cast<gsize>(state / 32) < n && ((w[state / 32] >> (state % 32)) & 1u) != 0;
  g_variant_unref(words);
  return on;
}

}  // namespace

struct SwayAccessibility::Internals {
  // Borrowed: it must outlive this object.
  SwayIpc& ipc;
  GDBusConnection* a11y = nullptr;
  GDBusConnection* sessionBus = nullptr;

  explicit Internals(SwayIpc& i) : ipc(i) {}
  ~Internals() {
    if (a11y != nullptr) g_object_unref(a11y);
    if (sessionBus != nullptr) g_object_unref(sessionBus);
  }

  // The session bus, made again after it closed.
  GDBusConnection* session() {
    if (sessionBus != nullptr && !g_dbus_connection_is_closed(sessionBus)) return sessionBus;
    if (sessionBus != nullptr) g_object_unref(sessionBus);
    sessionBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // GDBus ends the process by default when a connection from g_bus_get_sync closes; this keeps
    // the program running so that session() can connect again.
    if (sessionBus != nullptr) g_dbus_connection_set_exit_on_close(sessionBus, FALSE);
    return sessionBus;
  }

  // The accessibility bus, reached again after it closed.
  GDBusConnection* bus() {
    if (a11y != nullptr && !g_dbus_connection_is_closed(a11y)) return a11y;
    if (a11y != nullptr) g_object_unref(a11y);
    // Cleared before the steps that can fail, so an early return leaves no pointer to the released
    // connection.
    a11y = nullptr;
    GDBusConnection* s = session();
    if (s == nullptr) return nullptr;
    // The session connection is passed explicitly: the shorter call() goes through bus() and would
    // recurse into this function.
    Reply address =
        call(s, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
    if (!address) return nullptr;
    const char* text = nullptr;
    g_variant_get(address.value, "(&s)", &text);
    // The address leads to a message bus, not to a single peer, so the connection must say hello
    // and get a unique name before it can call anyone.
    a11y = g_dbus_connection_new_for_address_sync(
        text,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (a11y != nullptr) g_dbus_connection_set_exit_on_close(a11y, FALSE);
    return a11y;
  }

  Reply call(GDBusConnection* connection, const std::string& dest, const std::string& path,
             const char* interface, const char* method, GVariant* parameters,
             const char* replyType) {
    Reply r;
    if (connection == nullptr) {
      // Parameters arrive as a floating reference that the D-Bus call would consume. With no call
      // made, it is sunk and dropped here, or it would leak.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      r.status = Status::failure;
      return r;
    }
    GError* error = nullptr;
    // A reply of another type than replyType comes back as an error, so the callers can unpack a
    // value with a fixed format. A destination that is not running fails and is not started.
    r.value = g_dbus_connection_call_sync(connection, dest.c_str(), path.c_str(), interface, method,
                                          parameters, G_VARIANT_TYPE(replyType),
                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                          &error);
    if (error != nullptr) {
      // Timeouts are kept apart because hitTest gives up on one, but ends its descent normally on
      // another failure.
      r.status = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? Status::timedOut
                                                                          : Status::failure;
      g_error_free(error);
    }
    return r;
  }
  Reply call(const std::string& dest, const std::string& path, const char* interface,
             const char* method, GVariant* parameters, const char* replyType) {
    return call(bus(), dest, path, interface, method, parameters, replyType);
  }
  Reply property(const Element& e, const char* name) {
    return call(e.name, e.path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", kAccessible, name), "(v)");
  }
  // The extents in window coordinates; false when they cannot be read or are not valid.
  bool extents(const std::string& name, const std::string& path, NSRect* rect,
               Status* status = nullptr) {
    Reply r = call(name, path, kComponent, "GetExtents", g_variant_new("(u)", kWindowCoordinates),
                   "((iiii))");
    // Set before the size check, so a caller can tell a failed call from an answer with an empty
    // rectangle, which returns false with Status::success.
    if (status != nullptr) *status = r.status;
    if (!r) return false;
    gint32 x, y, w, h;
    g_variant_get(r.value, "((iiii))", &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return false;
    *rect = NSMakeRect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                       static_cast<float>(h));
    return true;
  }

  Status hitTest(NSPoint point, AccessibilityHandle* result) {
    auto windows = ipc.windows();
    if (!windows) return Status::failure;
    const SwayWindow* window = windowAt(*windows, point);
    // Without a process id there is nothing to match an application by.
    if (window == nullptr || window->pid <= 0) return Status::noValue;
    Reply apps =
        call("org.a11y.atspi.Registry", kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!apps) return apps.status;
    // The application's windows that show, and the best match: the content's size, then the
    // focus.
    GVariant* list = g_variant_get_child_value(apps.value, 0);
    auto applications = references(list);
    g_variant_unref(list);
    std::string bestName, bestPath;
    NSRect bestFrame{};
    int bestScore = -1;
    for (const auto& [name, path] : applications) {
      // This goes to the daemon of the accessibility bus, the one that knows the process behind a
      // name on that bus.
      Reply pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
      if (!pid) continue;
      guint32 p = 0;
      g_variant_get(pid.value, "(u)", &p);
      if (static_cast<int>(p) != window->pid) continue;
      Reply children = call(name, path, kAccessible, "GetChildren", nullptr, "(a(so))");
      // An application whose process cannot be told is skipped, but if the window's own
      // application fails to answer, the lookup ends with that status.
      if (!children) return children.status;
      GVariant* c = g_variant_get_child_value(children.value, 0);
      auto frames = references(c);
      g_variant_unref(c);
      for (const auto& [frameName, framePath] : frames) {
        Reply states = call(frameName, framePath, kAccessible, "GetState", nullptr, "(au)");
        if (!states || !hasState(states.value, ATSPI_STATE_SHOWING)) continue;
        NSRect frame;
        if (!extents(frameName, framePath, &frame)) continue;
        bool fits = std::fabs(NSWidth(frame) - NSWidth(window->content)) <= 1 &&
                    std::fabs(NSHeight(frame) - NSHeight(window->content)) <= 1;
        bool larger = NSWidth(frame) >= NSWidth(window->content) &&
                      NSHeight(frame) >= NSHeight(window->content);
        // Size outweighs focus: a fitting frame with the wrong focus state scores 4, a larger one
        // with the right state 2 + 1 = 3. The focus point is also given when the frame is inactive
        // and the window unfocused.
        int score = (fits     ? 4
                     : larger ? 2
                              : 0) +
                    (hasState(states.value, ATSPI_STATE_ACTIVE) == window->focused ? 1 : 0);
        // Of equal scores the first one stays.
        if (score > bestScore) {
          bestScore = score;
          bestName = frameName;
          bestPath = framePath;
          bestFrame = frame;
        }
      }
    }
    // A window without accessibility hides what is below it.
    if (bestScore < 0) return Status::noValue;
    // A frame larger than the content is taken to have an equal margin on opposite sides. A frame
    // of 852 by 652 around content of 800 by 600 gives 26 on each side; with the content at (100,
    // 50) the origin is (74, 24), and the point (110, 70) becomes (36, 46). A smaller frame gives
    // 0, not a negative margin.
    NSPoint shadow{std::max(0.0f, (NSWidth(bestFrame) - NSWidth(window->content)) / 2),
                   std::max(0.0f, (NSHeight(bestFrame) - NSHeight(window->content)) / 2)};
    auto element = std::make_shared<Element>();
    element->name = bestName;
    element->path = bestPath;
    element->origin = {NSMinX(window->content) - shadow.x, NSMinY(window->content) - shadow.y};
    auto x = static_cast<gint32>(std::lround(point.x - element->origin.x));
    auto y = static_cast<gint32>(std::lround(point.y - element->origin.y));
    // Coordinates are relative to the window, not to the parent, so x and y stay the same at each
    // level. kMaxDepth ends the walk in a tree that is very deep or leads back to itself.
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      Reply child = call(element->name, element->path, kComponent, "GetAccessibleAtPoint",
                         g_variant_new("(iiu)", x, y, kWindowCoordinates), "((so))");
      if (!child) {
        // After other failures the deepest element reached so far is the answer; at the least that
        // is the frame.
        if (child.status == Status::timedOut) return child.status;
        break;
      }
      const char *name = nullptr, *path = nullptr;
      g_variant_get(child.value, "((&s&o))", &name, &path);
      // The null path, or the element naming itself, means that nothing deeper lies at the point.
      if (std::string(path) == kNullPath || path == element->path) break;
      // A copy keeps the window's origin; only the name and path change.
      auto next = std::make_shared<Element>(*element);
      next->name = name;
      next->path = path;
      element = next;
    }
    *result = element;
    return Status::success;
  }
};

SwayAccessibility::SwayAccessibility(SwayIpc& ipc) : d_(std::make_unique<Internals>(ipc)) {}
SwayAccessibility::~SwayAccessibility() = default;

// Reads the flag from the session bus, so no accessibility bus connection is needed to find it
// off. A failed call or a value that is not a boolean counts as off.
bool SwayAccessibility::enabled() {
  Reply r =
      d_->call(d_->session(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
               "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)");
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r.value, "(v)", &v);
  bool on = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  g_variant_unref(v);
  return on;
}

// *element is written only on success.
AccessibilityService::Status SwayAccessibility::elementAtPosition(NSPoint point,
                                                                  AccessibilityHandle* element) {
  if (!enabled()) return Status::disabled;
  return d_->hitTest(point, element);
}

// Not deferred: the lookup blocks, and reply runs before this returns.
void SwayAccessibility::elementAtPositionWithReply(NSPoint point, ElementReply reply) {
  AccessibilityHandle element;
  Status status = elementAtPosition(point, &element);
  reply(status, element);
}

AccessibilityService::Status SwayAccessibility::attributeNames(const AccessibilityHandle& handle,
                                                               std::vector<std::string>* names) {
  // A null handle or an element of another kind gives null here and is refused.
  auto* e = dynamic_cast<const Element*>(handle.get());
  if (e == nullptr) return Status::invalidElement;
  names->clear();
  names->push_back("AXRole");
  Value value;
  // Title and parent are listed only if reading them works now, so with the extents one listing
  // costs three calls to the application.
  if (attributeValue(handle, "AXTitle", &value) == Status::success) names->push_back("AXTitle");
  if (attributeValue(handle, "AXParent", &value) == Status::success) names->push_back("AXParent");
  NSRect rect;
  if (d_->extents(e->name, e->path, &rect)) {
    names->push_back("AXPosition");
    names->push_back("AXSize");
  }
  return Status::success;
}

AccessibilityService::Status SwayAccessibility::attributeValue(const AccessibilityHandle& handle,
                                                               const std::string& attribute,
                                                               Value* value) {
  auto* e = dynamic_cast<const Element*>(handle.get());
  if (e == nullptr) return Status::invalidElement;
  if (attribute == "AXRole") {
    Reply role = d_->call(e->name, e->path, kAccessible, "GetRole", nullptr, "(u)");
    if (!role) return role.status;
    guint32 r = 0;
    g_variant_get(role.value, "(u)", &r);
    auto atspiRole = static_cast<AtspiRole>(r);
    bool multiLine = false;
    // Only text roles pay for the second call. If it fails, the text counts as single-line.
    if (lnx::atspiRoleIsText(atspiRole)) {
      Reply states = d_->call(e->name, e->path, kAccessible, "GetState", nullptr, "(au)");
      multiLine = states && hasState(states.value, ATSPI_STATE_MULTI_LINE);
    }
    *value = std::string(lnx::axRoleForAtspiRole(atspiRole, multiLine));
    return Status::success;
  }
  if (attribute == "AXTitle" || attribute == "AXParent") {
    Reply r = d_->property(*e, attribute == "AXTitle" ? "Name" : "Parent");
    if (!r) return r.status;
    GVariant* v = nullptr;
    g_variant_get(r.value, "(v)", &v);
    // Stays noValue for an empty title, a value of an unexpected type, or a parent that is the
    // application root or the null object.
    Status status = Status::noValue;
    if (attribute == "AXTitle" && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
      std::string name = g_variant_get_string(v, nullptr);
      if (!name.empty()) {
        *value = name;
        status = Status::success;
      }
    } else if (attribute == "AXParent" && g_variant_is_of_type(v, G_VARIANT_TYPE("(so)"))) {
      const char *name = nullptr, *path = nullptr;
      g_variant_get(v, "(&s&o)", &name, &path);
      // The application itself is no element of a window.
      if (std::string(path) != kRootPath && std::string(path) != kNullPath) {
        // The parent is in the same window, so the copied origin holds for its position too.
        auto parent = std::make_shared<Element>(*e);
        parent->name = name;
        parent->path = path;
        *value = AccessibilityHandle(parent);
        status = Status::success;
      }
    }
    g_variant_unref(v);
    return status;
  }
  if (attribute == "AXPosition" || attribute == "AXSize") {
    NSRect rect;
    Status status = Status::success;
    if (!d_->extents(e->name, e->path, &rect, &status)) {
      // The call worked but the rectangle was empty: the element has no value here, which is no
      // failure.
      return status == Status::success ? Status::noValue : status;
    }
    // Only the position needs the origin: with the origin at x = 74, an element at window x = 36
    // is at 110 globally. The size is the same in both spaces.
    if (attribute == "AXPosition") {
      *value = NSPoint{NSMinX(rect) + e->origin.x, NSMinY(rect) + e->origin.y};
    } else {
      *value = rect.size;
    }
    return Status::success;
  }
  return Status::attributeUnsupported;
}

std::string SwayAccessibility::describe(const AccessibilityHandle& handle) {
  auto* e = dynamic_cast<const Element*>(handle.get());
  return e == nullptr ? "(none)" : e->name + " " + e->path;
}

}  // namespace pellum::wl
