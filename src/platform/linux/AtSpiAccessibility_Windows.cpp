// The applications, their top-level windows, and which of them is under a point.

#include "platform/linux/AtSpiAccessibility_Internals.h"

#include <cmath>
#include <set>
#include <tuple>

namespace pellum::lnx {

// The desktop's applications, as the registry lists them; kept until it says they changed.
Task<Status> AtSpiInternals::applications(Ask& a, std::vector<Ref>* found) {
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

// One top-level window of the application, read again: none when it is not showing, is
// minimised or has no place on the screen. What it asks is not charged to the hit test's
// budget: an application may have many windows, and their number must not refuse a press.
Task<Status> AtSpiInternals::readWindow(Ask& a, const Ref& app, const Ref& window,
                                        std::optional<Candidate>* found) {
  const int asked = a.asked;
  found->reset();
  // A top-level window's parent is the application that lists it.
  lastingOf(window).parent = app;
  uint64_t set = 0;
  Status s = co_await states(a, window, &set);
  if (s == Status::success && hasState(set, ATSPI_STATE_SHOWING) &&
      !hasState(set, ATSPI_STATE_ICONIFIED)) {
    NSRect frame = NSZeroRect;
    s = co_await extents(a, window, &frame);
    bool invalid = s == Status::failure;
    if (s == Status::attributeUnsupported) {
      s = Status::success;
    } else if (s == Status::success || invalid) {
      AtspiRole r = ATSPI_ROLE_INVALID;
      s = co_await role(a, window, &r);
      if (s == Status::failure && invalid) {  // it left meanwhile
        s = Status::success;
      } else if (s == Status::success) {
        bool popup = r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_POPUP_MENU || r == ATSPI_ROLE_MENU ||
                     r == ATSPI_ROLE_TOOL_TIP;
        *found = Candidate{window, frame, popup, hasState(set, ATSPI_STATE_ACTIVE), invalid};
      }
    }
  }
  a.asked = asked;
  co_return s;
}

// The application's showing, non-minimised top-level windows, with their extents, read again.
Task<Status> AtSpiInternals::readWindows(Ask& a, const Ref& app, std::vector<Candidate>* found) {
  std::vector<Ref> list;
  const int asked = a.asked;
  Status s = co_await children(a, app, &list);
  a.asked = asked;
  for (size_t j = 0; s == Status::success && j < list.size(); ++j) {
    std::optional<Candidate> window;
    s = co_await readWindow(a, app, list[j], &window);
    if (s == Status::success && window) found->push_back(*window);
  }
  co_return s;
}

// Whether a window's frame is the X window's rectangle, or what lies inside the shadow that it
// draws around itself, at any scale, or relative to the window (see sameWindow).
bool AtSpiInternals::isTheXWindow(NSRect frame, const Ewmh::TopLevel& top) {
  std::vector<Candidate> one{Candidate{Ref{}, frame}};
  Placement placement;
  return sameWindow(one, top, &placement) != nullptr;
}

// The application's windows: kept from the last reading when the X window at the point, with
// its rectangle, is one they were read for and the application has said nothing since; read
// again otherwise. With the X window known, its rectangle finds its window among many: the one
// found for that X window before is read first, then those last read at its rectangle, then the
// others from the last listed (the newest, most often on top), until one is that X window; only
// that one is answered, and kept for the X window until the window system or the application says
// that something changed. Where none is, every window is. Without the window system, always read
// again.
Task<Status> AtSpiInternals::windowsOf(Ask& a, const Ref& app,
                                       const std::optional<Ewmh::TopLevel>& top,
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
    if (top) {
      auto seen = w.found.find(top->window);
      if (seen != w.found.end() && seen->second.first == top->frame) {
        candidates->push_back(seen->second.second);
        co_return Status::success;
      }
    }
  }
  uint64_t generation = windowsOfApp[app.bus].generation;
  std::vector<Candidate> fresh;
  if (top) {
    std::vector<Ref> listed;
    if (windowsOfApp[app.bus].listed) {
      listed = *windowsOfApp[app.bus].listed;
    } else {
      const int asked = a.asked;
      Status s = co_await children(a, app, &listed);
      a.asked = asked;
      if (s != Status::success) co_return s;
      Windows& w = windowsOfApp[app.bus];
      if (bus != nullptr && w.generation == generation) {
        w.listed = listed;
        const std::set<Ref> now(listed.begin(), listed.end());
        auto gone = [&](const Ref& r) { return now.count(r) == 0; };
        std::erase_if(w.read, [&](const auto& entry) { return gone(entry.first); });
        std::erase_if(w.windowAt, [&](const auto& entry) { return gone(entry.second); });
      }
    }
    std::vector<Ref> order;
    {
      const Windows& w = windowsOfApp[app.bus];
      std::set<Ref> first;
      if (auto before = w.windowAt.find(top->window); before != w.windowAt.end()) {
        first.insert(before->second);
      }
      for (const auto& [window, frame] : w.read) {
        if (isTheXWindow(frame, *top)) first.insert(window);
      }
      for (const Ref& window : listed) {
        if (first.count(window) != 0) order.push_back(window);
      }
      if (auto before = w.windowAt.find(top->window); before != w.windowAt.end()) {
        auto at = std::find(order.begin(), order.end(), before->second);
        if (at != order.end()) std::rotate(order.begin(), at, at + 1);
      }
      for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        if (first.count(*it) == 0) order.push_back(*it);
      }
    }
    // Each window's extents first, one question, and the rest of a window only at the X
    // window's rectangle.
    for (const Ref& window : order) {
      NSRect frame;
      const int asked = a.asked;
      Status s = co_await extents(a, window, &frame);
      a.asked = asked;
      if (s == Status::timedOut) co_return s;
      if (s != Status::success) continue;
      Windows& w = windowsOfApp[app.bus];
      bool current = bus != nullptr && w.generation == generation;
      if (current) w.read[window] = frame;
      if (!isTheXWindow(frame, *top)) continue;
      std::optional<Candidate> c;
      s = co_await readWindow(a, app, window, &c);
      if (s != Status::success) co_return s;
      if (c && !c->invalidFrame && isTheXWindow(c->frame, *top)) {
        Windows& w = windowsOfApp[app.bus];
        bool current = bus != nullptr && w.generation == generation;
        if (current) {
          w.found[top->window] = {top->frame, *c};
          w.windowAt[top->window] = window;
        }
        candidates->push_back(*c);
        co_return Status::success;
      }
    }
    // None is that X window: every window is read, its extents as they were just now.
    for (const Ref& window : listed) {
      std::optional<Candidate> c;
      Status s = co_await readWindow(a, app, window, &c);
      if (s != Status::success) co_return s;
      if (c) fresh.push_back(*c);
    }
  } else {
    Status s = co_await readWindows(a, app, &fresh);
    if (s != Status::success) co_return s;
  }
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
Task<Status> AtSpiInternals::everyWindow(Ask& a, const std::optional<Ewmh::TopLevel>& top,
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
AtSpiInternals::Candidate* AtSpiInternals::onTop(std::vector<Candidate>& windows, NSPoint point) {
  Candidate* top = nullptr;
  for (auto& w : windows) {
    if (w.invalidFrame || !NSPointInRect(point, w.frame)) continue;
    if (top == nullptr || std::tie(top->popup, top->active) <= std::tie(w.popup, w.active)) {
      top = &w;
    }
  }
  return top;
}

namespace {

// The scales an application may run at: GDK_SCALE is a whole number, QT_SCALE_FACTOR need not be.
constexpr float kScales[] = {1, 2, 3, 4, 1.25f, 1.5f, 1.75f, 2.5f};
// The most that a window widget lies inside its X window on each side, beyond the shadow, in the
// toolkit's pixels: GTK 4's margin, border and padding of a window that draws its own frame.
constexpr float kMaxWindowInset = 24;

}  // namespace

std::optional<Placement> atspi::placementOfWindow(NSRect reported, NSRect frame, NSRect content,
                                                  NSRect managerFrame, float scale, bool relative) {
  if (!relative) {
    // Screen coordinates in the toolkit's pixels, rounded down from the X server's.
    for (const NSRect& f : {frame, content, managerFrame}) {
      auto near = [&](float logical, float physical) {
        return std::fabs(logical * scale - physical) < scale;
      };
      if (near(NSMinX(reported), NSMinX(f)) && near(NSMinY(reported), NSMinY(f)) &&
          near(NSWidth(reported), NSWidth(f)) && near(NSHeight(reported), NSHeight(f))) {
        return Placement{NSPoint{}, scale};
      }
    }
    return std::nullopt;
  }
  // Relative to the window widget, at 0,0, which lies inside the shadow by its own margin,
  // border and padding, the same on either side.
  if (NSMinX(reported) != 0 || NSMinY(reported) != 0 || scale != std::floor(scale)) {
    return std::nullopt;
  }
  float insetX = std::floor((NSWidth(content) - NSWidth(reported) * scale) / 2);
  float insetY = std::floor((NSHeight(content) - NSHeight(reported) * scale) / 2);
  float most = kMaxWindowInset * scale;
  if (insetX < 0 || insetY < 0 || insetX > most || insetY > most) return std::nullopt;
  return Placement{NSPoint{NSMinX(content) + insetX, NSMinY(content) + insetY}, scale};
}

// Of the candidates, the window that is the X window, and where its coordinates lie: the same
// rectangle, or that of the window manager's frame around it (GTK 3 and Qt give theirs); or for a
// toolkit that reports extents relative to the window, one at 0,0 about the X window's size (less
// what the window draws around its window widget); or either in logical pixels, for an application
// that runs scaled. A window that draws its own shadow around itself is matched by what lies inside
// the shadow. The nearest fit counts: unscaled before scaled, the same rectangle before a relative
// one.
AtSpiInternals::Candidate* AtSpiInternals::sameWindow(std::vector<Candidate>& candidates,
                                                      const Ewmh::TopLevel& top,
                                                      Placement* placement) {
  NSRect frame = rectOf(top.frame);
  NSRect content = top.content ? rectOf(*top.content) : frame;
  NSRect managerFrame = top.managerFrame ? rectOf(*top.managerFrame) : frame;
  for (float scale : kScales) {
    for (bool relative : {false, true}) {
      for (auto& c : candidates) {
        if (c.invalidFrame) continue;
        if (auto p = placementOfWindow(c.frame, frame, content, managerFrame, scale, relative)) {
          *placement = *p;
          return &c;
        }
      }
    }
  }
  *placement = Placement{};
  return nullptr;
}

Task<AtSpiInternals::Hit> AtSpiInternals::hitTest(Ask& a, NSPoint point) {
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

Task<Status> AtSpiInternals::askHitTest(Ask& a, NSPoint point, Hit* hit) {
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
Task<Status> AtSpiInternals::hitInWindowShownAt(Ask& a, const Ewmh::TopLevel& top, NSPoint point,
                                                Hit* hit) {
  std::vector<Candidate> candidates;
  const std::optional<Ewmh::TopLevel> shown = top;
  Status s = co_await everyWindow(a, shown, &candidates);
  if (s != Status::success) co_return s;
  Placement placement;
  Candidate* same = sameWindow(candidates, top, &placement);
  if (same == nullptr) co_return Status::noValue;
  co_return co_await descendInWindow(a, *same, top, point, placement, hit);
}

// The window of the process on top is the one with the X window's rectangle; or, for a
// toolkit that reports extents relative to the window, one at 0,0 of the X window's size; or
// else one that holds the point.
Task<Status> AtSpiInternals::hitInWindowOf(Ask& a, std::vector<Candidate>& candidates,
                                           const Ewmh::TopLevel& top, NSPoint point, Hit* hit) {
  Placement placement;
  if (Candidate* same = sameWindow(candidates, top, &placement)) {
    co_return co_await descendInWindow(a, *same, top, point, placement, hit);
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

// Downwards from the window that is the X window, asking in the application's own coordinates.
// A point on the X window outside the accessible window's frame (the shadow that client-side
// decorations draw) is on no element that the toolkit knows of.
Task<Status> AtSpiInternals::descendInWindow(Ask& a, const Candidate& window,
                                             const Ewmh::TopLevel& top, NSPoint point,
                                             const Placement& placement, Hit* hit) {
  // A window's name is its title, and not every toolkit says when that changes (Qt 5 does
  // not): the name kept holds while the window system shows the title it was kept with.
  std::string shown = windows->title(top.window).value_or("");
  Lasting& l = lastingOf(window.window);
  if (l.shownTitle != shown) {
    l.name.reset();
    l.shownTitle = shown;
  }
  NSPoint asked = placement.toApplication(point);
  if (!window.invalidFrame && !NSPointInRect(asked, window.frame)) co_return Status::failure;
  Status s = co_await descend(a, window.window, asked, NSPoint{}, hit);
  hit->offset = placement.origin;
  hit->scale = placement.scale;
  co_return s;
}

// Of every answering application's windows, the one on top that holds the point.
Task<Status> AtSpiInternals::hitInAnyWindow(Ask& a, NSPoint point, Hit* hit) {
  std::vector<Candidate> candidates;
  const std::optional<Ewmh::TopLevel> none;
  Status s = co_await everyWindow(a, none, &candidates);
  if (s != Status::success) co_return s;
  Candidate* top = onTop(candidates, point);
  if (top == nullptr) co_return Status::noValue;
  co_return co_await descend(a, top->window, point, NSPoint{}, hit);
}

}  // namespace pellum::lnx
