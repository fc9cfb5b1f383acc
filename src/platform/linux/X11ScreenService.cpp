#include "platform/linux/X11ScreenService.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <iterator>

namespace pellum::lnx {

namespace {
NSRect toNSRect(const RootRect& r) {
  return NSMakeRect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                    static_cast<float>(r.height));
}
}  // namespace

X11ScreenService::X11ScreenService(X11Session& session) : session_(session), ewmh_(session) {
  Display* d = session_.display();
  int error = 0, major = 0, minor = 0;
  bool randr = XRRQueryExtension(d, &randrEventBase_, &error) && XRRQueryVersion(d, &major, &minor);
  monitorsSupported_ = randr && (major > 1 || (major == 1 && minor >= 5));

  const char* names[] = {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_WORKAREA",
                         "_NET_CURRENT_DESKTOP",     "_NET_WM_STRUT",    "_NET_WM_STRUT_PARTIAL"};
  XInternAtoms(d, const_cast<char**>(names), std::size(names), False, watchedAtoms_);

  handler_ = session_.addEventHandler([this](XEvent& event) { handleEvent(event); });
  // Select before the first read, so that no change falls between the two.
  if (randr) XRRSelectInput(d, session_.root(), RRScreenChangeNotifyMask);
  watch(session_.root(), PropertyChangeMask);
}

X11ScreenService::~X11ScreenService() {
  session_.removeEventHandler(handler_);
}

void X11ScreenService::watch(Ewmh::Window window, long mask) {
  if (window == 0) return;
  // Our other interests in the window stay: an X client has one event mask per window.
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(session_.display(), window, &attributes)) {
    mask |= attributes.your_event_mask;
  }
  XSelectInput(session_.display(), window, mask);
}

void X11ScreenService::handleEvent(XEvent& event) {
  if (event.type == randrEventBase_ + RRScreenChangeNotify) {
    XRRUpdateConfiguration(&event);  // Xlib's idea of the root's size
    reservations_.reset();
  } else if (event.type == PropertyNotify) {
    const auto& e = event.xproperty;
    bool onRoot = e.window == session_.root();
    // The root's four, or a strut on any window.
    for (size_t i = 0; i < std::size(watchedAtoms_); ++i) {
      if (e.atom == watchedAtoms_[i] && (onRoot || i >= 4)) reservations_.reset();
    }
  } else if (event.type == DestroyNotify) {
    // A window manager that quits leaves its properties behind; its check window goes.
    if (watched_.contains(event.xdestroywindow.window)) reservations_.reset();
  }
}

std::vector<RootRect> X11ScreenService::monitors() const {
  std::vector<RootRect> frames;
  if (monitorsSupported_) {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(session_.display(), session_.root(), True, &count);
    bool primaryFound = false;
    for (int i = 0; i < count; ++i) {
      if (info[i].width <= 0 || info[i].height <= 0) continue;
      RootRect frame{info[i].x, info[i].y, info[i].width, info[i].height};
      if (info[i].primary && !primaryFound) {
        frames.insert(frames.begin(), frame);
        primaryFound = true;
      } else {
        frames.push_back(frame);
      }
    }
    if (info != nullptr) XRRFreeMonitors(info);
  }
  if (frames.empty()) frames.push_back(ewmh_.rootRect());
  return frames;
}

RootRect X11ScreenService::visibleFrame(const RootRect& frame,
                                        const std::optional<RootRect>& workArea,
                                        const std::vector<Strut>& struts, const RootRect& root) {
  RootRect visible = frame;
  if (workArea) {
    // Window managers publish one work area for all monitors: a top panel on one monitor cuts
    // the same band from every other. Where the panels' own struts account for what the work
    // area leaves out along an edge, the struts decide that edge monitor by monitor (below);
    // what no strut explains, a margin of the window manager's own, stays for all.
    RootRect area = *workArea;
    long maxTop = 0, maxBottom = 0, maxLeft = 0, maxRight = 0;
    for (const Strut& s : struts) {
      maxTop = std::max(maxTop, s.top);
      maxBottom = std::max(maxBottom, s.bottom);
      maxLeft = std::max(maxLeft, s.left);
      maxRight = std::max(maxRight, s.right);
    }
    long areaLeft = area.x, areaTop = area.y, areaRight = area.right(), areaBottom = area.bottom();
    if (areaTop > root.y && areaTop - root.y <= maxTop) areaTop = root.y;
    if (areaBottom < root.bottom() && root.bottom() - areaBottom <= maxBottom) {
      areaBottom = root.bottom();
    }
    if (areaLeft > root.x && areaLeft - root.x <= maxLeft) areaLeft = root.x;
    if (areaRight < root.right() && root.right() - areaRight <= maxRight) {
      areaRight = root.right();
    }
    area = RootRect{areaLeft, areaTop, areaRight - areaLeft, areaBottom - areaTop};
    RootRect within = intersection(frame, area);
    // A work area that misses the monitor altogether says nothing about it.
    if (!within.empty()) visible = within;
  }
  long left = visible.x, top = visible.y, right = visible.right(), bottom = visible.bottom();
  auto touches = [&frame](const RootRect& area) {
    return !area.empty() && !intersection(area, frame).empty();
  };
  for (const Strut& s : struts) {
    if (touches({s.topStartX, 0, s.topEndX - s.topStartX + 1, s.top})) {
      top = std::max(top, s.top);
    }
    if (touches({s.bottomStartX, root.height - s.bottom, s.bottomEndX - s.bottomStartX + 1,
                 s.bottom})) {
      bottom = std::min(bottom, root.height - s.bottom);
    }
    if (touches({0, s.leftStartY, s.left, s.leftEndY - s.leftStartY + 1})) {
      left = std::max(left, s.left);
    }
    if (touches({root.width - s.right, s.rightStartY, s.right, s.rightEndY - s.rightStartY + 1})) {
      right = std::min(right, root.width - s.right);
    }
  }
  // Panels that leave nothing leave an empty frame at the edge they reach, not a negative one.
  left = std::min(left, frame.right());
  top = std::min(top, frame.bottom());
  right = std::max(right, left);
  bottom = std::max(bottom, top);
  return RootRect{left, top, right - left, bottom - top};
}

X11ScreenService::Reservations X11ScreenService::readReservations() {
  Reservations r;
  X11ErrorTrap trap(session_);  // clients may go while we ask them
  std::set<Ewmh::Window> now;
  std::optional<Ewmh::Window> check = ewmh_.supportingWmCheck();
  if (check) {
    r.managed = true;
    now.insert(*check);
    if (!watched_.contains(*check)) watch(*check, StructureNotifyMask);
    r.workArea = ewmh_.workArea();
    for (Ewmh::Window client : ewmh_.clientList()) {
      now.insert(client);
      if (!watched_.contains(client)) watch(client, PropertyChangeMask);
      if (auto s = ewmh_.strut(client)) r.struts.push_back(*s);
    }
  }
  // Windows that left the list are forgotten, so that a new window given a recycled id is
  // watched again.
  watched_ = std::move(now);
  return r;
}

std::vector<ScreenInfo> X11ScreenService::screens() {
  // Asking for the monitors is a round trip: every event that the server sent before has
  // arrived when it returns, and is handled here.
  std::vector<RootRect> frames = monitors();
  session_.processPendingEvents();
  if (!reservations_) reservations_ = readReservations();
  RootRect root = ewmh_.rootRect();
  std::vector<ScreenInfo> result;
  for (const RootRect& frame : frames) {
    RootRect visible = reservations_->managed ? visibleFrame(frame, reservations_->workArea,
                                                             reservations_->struts, root)
                                              : frame;
    result.push_back({toNSRect(frame), toNSRect(visible)});
  }
  return result;
}

}  // namespace pellum::lnx
