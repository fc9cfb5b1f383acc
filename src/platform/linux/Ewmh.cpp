/*
 * Answers questions about the windows on an X display: which client is at a point or has the
 * focus, its frame, title and process, and what panels reserve. The constructor interns the atoms
 * once, and property values are then read from the server again at each call, through readProperty
 * and its typed fronts property32 and property8. What cannot be learned comes back as nullopt, 0
 * or an empty list, because a window may vanish between two requests; such requests run under an
 * X11ErrorTrap. topLevelAt comes down from the root and focusedClient climbs up from the focus,
 * and both use clientWithin to get from a window manager's frame to the client inside it.
 */
#include "platform/linux/Ewmh.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace pellum::lnx {

RootRect intersection(const RootRect& a, const RootRect& b) {
  long x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  long r = std::min(a.right(), b.right()), btm = std::min(a.bottom(), b.bottom());
  // Rectangles that merely touch count as disjoint: spans 0 to 100 and 100 to 200 give x = r =
  // 100, hence a zero size. Spans 0 to 100 and 60 to 200 give x 60 and width 40.
  if (r <= x || btm <= y) return RootRect{x, y, 0, 0};
  return RootRect{x, y, r - x, btm - y};
}

Ewmh::Ewmh(X11Session& session) : session_(session) {
  // The order matters: atoms_ is filled by position below, so a name added or moved here needs the
  // same change in the member order of atoms_ and in both array sizes.
  std::array<const char*, 16> names = {"_NET_SUPPORTING_WM_CHECK",
                                       "_NET_CLIENT_LIST",
                                       "_NET_WORKAREA",
                                       "_NET_CURRENT_DESKTOP",
                                       "_NET_ACTIVE_WINDOW",
                                       "_NET_WM_WINDOW_TYPE",
                                       "_NET_WM_WINDOW_TYPE_DOCK",
                                       "_NET_WM_STRUT_PARTIAL",
                                       "_NET_WM_STRUT",
                                       "_NET_WM_PID",
                                       "WM_STATE",
                                       "WM_CLIENT_MACHINE",
                                       "_GTK_FRAME_EXTENTS",
                                       "AT_SPI_BUS",
                                       "_NET_WM_NAME",
                                       "UTF8_STRING"};
  std::array<Atom, 16> atoms{};
  // One call fetches the whole table instead of a round trip per name. False has the server create
  // names that nobody has interned yet, so the atoms are already usable before a window manager
  // sets its properties.
  XInternAtoms(session_.display(), const_cast<char**>(names.data()), names.size(), False,
               atoms.data());
  atoms_ = {atoms[0], atoms[1], atoms[2],  atoms[3],  atoms[4],  atoms[5],  atoms[6],  atoms[7],
            atoms[8], atoms[9], atoms[10], atoms[11], atoms[12], atoms[13], atoms[14], atoms[15]};
}

RootRect Ewmh::rootRect() const {
  // The size comes from what Xlib keeps in the Display, so this costs no request to the server.
  Display* d = session_.display();
  int screen = DefaultScreen(d);
  return RootRect{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
}

namespace {
// Reads a property of one type and format, at most maxLongs of it (a longer one is cut, not
// refused); consume gets its items and their count. False when the window is gone or the
// property is missing or of another type or format.
template <typename Consume>
bool readProperty(X11Session& session, Window window, unsigned long property, unsigned long type,
                  int format, long maxLongs, Consume consume) {
  if (window == 0) return false;
  X11ErrorTrap trap(session);  // the window may be gone
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in units of four bytes whatever the format: 1024 allows 1024 items of
  // format 32, but 4096 bytes of format 8.
  int status = XGetWindowProperty(session.display(), window, property, 0, maxLongs, False, type,
                                  &actualType, &actualFormat, &count, &after, &data);
  // Success alone proves little: Xlib also reports it for a missing property (type None) and for
  // one of another type, with no items. A property that exists but is empty does pass, since Xlib
  // still allocates a buffer, and consume then gets a count of 0.
  bool read = status == Success && data != nullptr && actualType == type && actualFormat == format;
  // The buffer is freed right after this call, so consume has to copy what it wants to keep.
  if (read) consume(data, count);
  if (data != nullptr) XFree(data);
  return read;
}
}  // namespace

std::optional<std::vector<unsigned long>> Ewmh::property32(Window window, unsigned long property,
                                                           unsigned long type) const {
  // Stays nullopt when the read fails, while an existing empty property gives an empty vector;
  // activeWindow depends on that difference.
  std::optional<std::vector<unsigned long>> values;
  // No property worth reading is longer than this.
  readProperty(session_, window, property, type, 32, 1 << 16,
               [&](const unsigned char* data, unsigned long count) {
                 // Xlib hands format-32 items out as longs, whatever the size of a long.
                 const long* items = reinterpret_cast<const long*>(data);
                 // On a 64-bit system Xlib sign-extends each 32-bit item, so 0xffffffff arrives
                 // with its upper half set too. Callers that use a CARDINAL as a number therefore
                 // mask it with 0xffffffff.
                 values.emplace(items, items + count);
               });
  return values;
}

bool Ewmh::hasProperty(Window window, unsigned long property) const {
  X11ErrorTrap trap(session_);
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asking for zero length of any type transfers no value, yet still reports the type, which is
  // None when the property is missing.
  int status =
      XGetWindowProperty(session_.display(), window, property, 0, 0, False, AnyPropertyType,
                         &actualType, &actualFormat, &count, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && actualType != None;
}

std::optional<Ewmh::Window> Ewmh::supportingWmCheck() const {
  auto check = property32(session_.root(), atoms_.supportingWmCheck, XA_WINDOW);
  if (!check || check->empty() || check->front() == 0) return std::nullopt;
  // The window named by the root must carry the same property pointing at itself. An id left
  // behind by a window manager that has died fails this, because its window is gone or now belongs
  // to something else.
  auto self = property32(check->front(), atoms_.supportingWmCheck, XA_WINDOW);
  if (!self || self->empty() || self->front() != check->front()) return std::nullopt;
  return check->front();
}

std::vector<Ewmh::Window> Ewmh::clientList() const {
  auto list = property32(session_.root(), atoms_.clientList, XA_WINDOW);
  return list ? *list : std::vector<Window>{};
}

std::optional<RootRect> Ewmh::workArea() const {
  auto areas = property32(session_.root(), atoms_.workArea, XA_CARDINAL);
  if (!areas || areas->size() < 4) return std::nullopt;
  size_t desktop = 0;
  if (auto current = property32(session_.root(), atoms_.currentDesktop, XA_CARDINAL);
      current && !current->empty()) {
    desktop = current->front();
  }
  // Each desktop takes four values, so desktop 2 needs 12 of them and starts at index 8. With only
  // 4 values in the list, the first area is used instead.
  if (areas->size() < 4 * (desktop + 1)) desktop = 0;
  const auto* a = areas->data() + 4 * desktop;
  // CARDINALs are unsigned 32-bit values; x and y of a work area are never negative.
  return RootRect{static_cast<long>(a[0] & 0xffffffffUL), static_cast<long>(a[1] & 0xffffffffUL),
                  static_cast<long>(a[2] & 0xffffffffUL), static_cast<long>(a[3] & 0xffffffffUL)};
}

std::optional<Ewmh::Window> Ewmh::activeWindow() const {
  auto active = property32(session_.root(), atoms_.activeWindow, XA_WINDOW);
  if (!active) return std::nullopt;
  // 0 means that the property is there but names no window; nullopt means that it could not be
  // read at all.
  return active->empty() ? 0 : active->front();
}

bool Ewmh::isDock(Window window) const {
  auto types = property32(window, atoms_.windowType, XA_ATOM);
  // The type property is a list, so the dock type counts at whatever position it stands.
  return types && std::find(types->begin(), types->end(), atoms_.windowTypeDock) != types->end();
}

std::optional<Strut> Ewmh::strut(Window window) const {
  auto v = [](unsigned long n) { return static_cast<long>(n & 0xffffffffUL); };
  // The twelve values are the widths for left, right, top and bottom, then a start and an end
  // along each edge in the same order. A shorter property falls through to the older form.
  if (auto p = property32(window, atoms_.strutPartial, XA_CARDINAL); p && p->size() >= 12) {
    const auto& s = *p;
    return Strut{v(s[0]), v(s[1]), v(s[2]), v(s[3]), v(s[4]),  v(s[5]),
                 v(s[6]), v(s[7]), v(s[8]), v(s[9]), v(s[10]), v(s[11])};
  }
  if (auto p = property32(window, atoms_.strut, XA_CARDINAL); p && p->size() >= 4) {
    // The older form reserves along the whole of each edge.
    RootRect root = rootRect();
    Strut s{v((*p)[0]), v((*p)[1]), v((*p)[2]), v((*p)[3])};
    // Ends are inclusive: a root 1080 high gives 1079.
    s.leftEndY = s.rightEndY = root.height - 1;
    s.topEndX = s.bottomEndX = root.width - 1;
    return s;
  }
  return std::nullopt;
}

std::optional<RootRect> Ewmh::geometry(Window window) const {
  if (window == 0) return std::nullopt;
  X11ErrorTrap trap(session_);
  Display* d = session_.display();
  ::Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, window, &root, &x, &y, &width, &height, &border, &depth)) {
    return std::nullopt;
  }
  int rootX = 0, rootY = 0;
  // XGetGeometry gives a position relative to the parent, which is the manager's frame for a
  // reparented client, so x and y are dropped and the window's own origin is translated instead. A
  // client at 5,30 in a borderless frame at 100,200 comes out at 105,230.
  if (!XTranslateCoordinates(d, window, root, 0, 0, &rootX, &rootY, &child)) return std::nullopt;
  return RootRect{rootX, rootY, static_cast<long>(width), static_cast<long>(height)};
}

std::optional<std::string> Ewmh::wmClass(Window window) const {
  if (window == 0) return std::nullopt;
  X11ErrorTrap trap(session_);
  XClassHint hint{nullptr, nullptr};
  std::optional<std::string> result;
  if (XGetClassHint(session_.display(), window, &hint) && hint.res_class != nullptr) {
    // Takes the class, not the instance name. The string is copied before both of Xlib's buffers
    // are freed below.
    result = hint.res_class;
  }
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return result;
}

std::optional<long> Ewmh::processId(Window window) const {
  if (window == 0) return std::nullopt;
  {
    // A process id means something only on the machine the client runs on.
    X11ErrorTrap trap(session_);
    XTextProperty machine{};
    if (XGetWMClientMachine(session_.display(), window, &machine) && machine.value != nullptr) {
      std::string theirs(reinterpret_cast<const char*>(machine.value), machine.nitems);
      XFree(machine.value);
      char ours[HOST_NAME_MAX + 1] = {};
      // A window that names no machine passes as local. The buffer is zero-filled and one byte is
      // held back, so the name stays terminated even if it is cut.
      if (gethostname(ours, sizeof ours - 1) == 0 && theirs != ours) return std::nullopt;
    }
  }
  auto pid = property32(window, atoms_.pid, XA_CARDINAL);
  if (!pid || pid->empty() || pid->front() == 0) return std::nullopt;
  return static_cast<long>(pid->front() & 0xffffffffUL);
}

std::optional<std::string> Ewmh::executablePath(Window window) const {
  auto pid = processId(window);
  if (!pid) return std::nullopt;
  std::error_code ec;
  // The error code keeps a process that has ended, or whose link may not be read, from throwing.
  std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).string();
  if (ec || exe.empty()) return std::nullopt;
  // The kernel marks an executable replaced on disk since it started (an upgrade).
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app", so the path still matches the program after
  // an upgrade.
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::optional<RootRect> Ewmh::contentFrame(Window window, const RootRect& frame) const {
  auto extents = property32(window, atoms_.gtkFrameExtents, XA_CARDINAL);
  if (!extents || extents->size() < 4) return std::nullopt;
  auto v = [](unsigned long x) { return static_cast<long>(x & 0xffffffffUL); };
  long left = v((*extents)[0]), right = v((*extents)[1]), top = v((*extents)[2]),
       bottom = v((*extents)[3]);
  // The extents are the margins, such as shadows, that a client draws inside its own window. A
  // frame at 100,100 of 800x600 with 26, 26, 23 and 29 gives 126,123 of 748x548.
  RootRect inner{frame.x + left, frame.y + top, frame.width - left - right,
                 frame.height - top - bottom};
  // Margins of zero, or ones that leave nothing, answer nullopt, so a value here always differs
  // from the frame.
  if (inner.empty() || inner == frame) return std::nullopt;
  return inner;
}

std::optional<std::string> Ewmh::property8(Window window, unsigned long property,
                                           unsigned long type) const {
  std::optional<std::string> text;
  // No text worth reading is longer than this.
  readProperty(session_, window, property, type, 8, 1024,
               [&](const unsigned char* data, unsigned long count) {
                 // The explicit count is used rather than a terminator, so a zero byte inside the
                 // text does not end it.
                 text.emplace(reinterpret_cast<const char*>(data), count);
               });
  return text;
}

std::optional<std::string> Ewmh::accessibilityBusAddress() const {
  auto address = property8(session_.root(), atoms_.accessibilityBus, XA_STRING);
  if (address && address->empty()) return std::nullopt;
  return address;
}

std::optional<std::string> Ewmh::title(Window window) const {
  // An empty UTF-8 name still counts as the title; WM_NAME is tried only when the first read
  // fails, and only if its type is STRING.
  if (auto name = property8(window, atoms_.netWmName, atoms_.utf8String)) return name;
  return property8(window, XA_WM_NAME, XA_STRING);
}

Ewmh::Window Ewmh::clientWithin(Window topLevel) const {
  if (topLevel == 0) return 0;
  // WM_CLASS is enough here, which lets through windows that no manager handles. Further down only
  // WM_STATE counts, since the window manager puts it on the clients it manages.
  if (hasProperty(topLevel, atoms_.wmState) || hasProperty(topLevel, XA_WM_CLASS)) return topLevel;
  // A reparenting manager's frame holds the client a level or two down.
  std::vector<Window> level{topLevel};
  // Searches level by level, so the client nearest the top wins. With a frame, a wrapper and then
  // the client, the second pass finds it; the search stops three levels below topLevel.
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      X11ErrorTrap trap(session_);
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      // A window that closed meanwhile is skipped, and its siblings are still searched.
      if (!XQueryTree(session_.display(), w, &root, &parent, &children, &count)) continue;
      next.insert(next.end(), children, children + count);
      if (children != nullptr) XFree(children);
    }
    for (Window w : next) {
      if (hasProperty(w, atoms_.wmState)) return w;
    }
    level = std::move(next);
  }
  return 0;
}

std::optional<Ewmh::TopLevel> Ewmh::topLevelAt(long x, long y) const {
  Display* d = session_.display();
  const Window root = session_.root();
  ::Window child = 0;
  int rx = 0, ry = 0;
  {
    X11ErrorTrap trap(session_);
    // The server's own answer: the topmost mapped child of the root whose shape holds the point.
    if (!XTranslateCoordinates(d, root, root, static_cast<int>(x), static_cast<int>(y), &rx, &ry,
                               &child) ||
        child == None) {
      return std::nullopt;
    }
  }
  TopLevel top;
  {
    X11ErrorTrap trap(session_);
    XWindowAttributes attributes{};
    // Read from the root's direct child, before the search for the client inside it.
    top.overrideRedirect =
        XGetWindowAttributes(d, child, &attributes) && attributes.override_redirect;
  }
  top.window = clientWithin(child);
  if (top.window == 0) top.window = child;  // an override-redirect window is its own client
  // If the window goes away between these requests, the frame stays empty and contentFrame has
  // nothing to cut from.
  top.frame = geometry(top.window).value_or(RootRect{});
  top.content = contentFrame(top.window, top.frame);
  if (top.window != child) top.managerFrame = geometry(child);
  top.processId = processId(top.window);
  if (!top.processId && top.window != child) top.processId = processId(child);
  return top;
}

Ewmh::Window Ewmh::focusedClient() const {
  Display* d = session_.display();
  X11ErrorTrap trap(session_);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = session_.root();
  if (focus == None) return 0;
  // Here the focus follows the pointer, so the root's child under the pointer stands in for it.
  // With no child there, clientWithin gets 0 and answers 0.
  if (focus == PointerRoot || focus == root) {
    ::Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
    return clientWithin(child);
  }
  // The focus may sit on an inner window, so the walk climbs until one carries WM_CLASS. topLevel
  // trails w by one step, and so holds the root's child once w reaches the root.
  Window w = focus, topLevel = focus;
  // Bounded: a tree deeper than this is not one a client builds.
  for (int depth = 0; depth < 64 && w != 0 && w != root; ++depth) {
    if (hasProperty(w, XA_WM_CLASS)) return w;
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    topLevel = w;
    w = parent;
  }
  // No window on the way up had a class, so the client is looked for downwards from the last one
  // visited.
  return clientWithin(topLevel);
}

}  // namespace pellum::lnx
