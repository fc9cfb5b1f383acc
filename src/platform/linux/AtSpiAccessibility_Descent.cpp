// Downwards from a window to the element at a point.

#include "platform/linux/AtSpiAccessibility_Internals.h"

#include <climits>
#include <cmath>

namespace pellum::lnx {

// Downwards from a window to the deepest element at the point: the toolkit's child at the
// point, or where it answers nothing, a child by its extents.
Task<Status> AtSpiInternals::descend(Ask& a, const Ref& from, NSPoint point, NSPoint offset,
                                     Hit* hit) {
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
    // Over a big container, the toolkit's child-at-point costs its application dearly in GTK
    // and Qt (GTK 3 and Qt 5 look at every child, GTK 3 listing them afresh for each): there
    // the children are counted first, and over more than kMaxChildrenAskedAtPoint the child is
    // looked for by halving in their order, the toolkit asked only where that finds none. One
    // without children has no child at any point. Other toolkits are asked at once.
    bool costly = false;
    s = co_await childAtPointIsCostly(a, current.bus, &costly);
    if (s == Status::timedOut) break;
    if (costly) {
      int count = 0;
      s = co_await childCount(a, current, &count);
      if (s == Status::timedOut) break;
      if (s == Status::success && count <= 0) break;
      if (s == Status::success && count > kMaxChildrenAskedAtPoint) {
        s = co_await childInOrder(a, current, point, offset, count, &looked, &child);
        if (s == Status::timedOut) break;
        if (s == Status::success && !child.null()) {
          current = child;
          continue;
        }
        child = Ref{};
      }
    }
    s = co_await childAtPoint(a, current, x, y, &child);
    if (s == Status::timedOut || s == Status::attributeUnsupported) break;
    if (s == Status::success && r == ATSPI_ROLE_PAGE_TAB && !child.null() && child != current) {
      bool beside = false;
      s = co_await pageBesideItsTab(a, child, point, offset, &beside);
      if (s == Status::timedOut) break;
      if (beside) break;  // on the tab, where the toolkit answers its page
    }
    if (s != Status::success || child.null() || child == current) {
      bool answeredNothing = s == Status::success && child.null();
      bool partly = false;
      s = co_await childByExtents(a, current, point, offset, &looked, &child, 0, false, &partly);
      // Children left unasked may hold the point, a control among them: the container is
      // not the answer.
      if (s == Status::success && child.null() && partly) s = Status::failure;
      if (s == Status::success && child.null() && answeredNothing) {
        s = co_await childAtPointOnceListed(a, current, x, y, &child);
        if (child == current) child = Ref{};
      }
      if (s != Status::success || child.null()) break;
    }
    current = child;
  }
  if (s == Status::timedOut || s == Status::failure) co_return s;
  s = co_await barOrTabStrip(a, current);
  if (s != Status::success) co_return s;
  hit->element = current;
  hit->offset = offset;
  co_return Status::success;
}

// A toolkit that answers the page for any point on its tab (GTK 3): the page, when it does not
// hold the point, is beside the tab, and the press is on the tab.
Task<Status> AtSpiInternals::pageBesideItsTab(Ask& a, const Ref& page, NSPoint point,
                                              NSPoint offset, bool* beside) {
  NSRect frame;
  Status s = co_await extents(a, page, &frame);
  if (s == Status::timedOut) co_return s;
  *beside = s == Status::success && !NSPointInRect(point, moved(frame, offset));
  co_return Status::success;
}

// Where the descent ends at a tab list, the point is on none of its tabs' labels nor on its page:
// on the rest of a tab (its close button, which GTK 3 does not list) or the tab strip beside the
// tabs. Where it ends at a status bar or an info bar, the point is on none of the children that
// the bar lists, and bars hold buttons that their toolkit lists under them in no tree (GTK 3's
// status bar lists nothing that is packed into it). Neither tells what is at the point, and what
// is there is most likely a control: a failure, and the press is refused.
Task<Status> AtSpiInternals::barOrTabStrip(Ask& a, const Ref& element) {
  AtspiRole r = ATSPI_ROLE_INVALID;
  Status s = co_await role(a, element, &r);
  if (s == Status::timedOut) co_return s;
  bool strip = s == Status::success && (r == ATSPI_ROLE_PAGE_TAB_LIST ||
                                        r == ATSPI_ROLE_STATUS_BAR || r == ATSPI_ROLE_INFO_BAR);
  co_return strip ? Status::failure : Status::success;
}

// The last kMaxChildrenPerLevel children, in order: asked in one question when they are all
// of them (always for a scroll pane, whose children are its content and its bars), else one
// by one from the last, as they are looked at.
Task<Status> AtSpiInternals::lastChildren(Ask& a, const Ref& parent, bool few, int* count,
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
Task<Status> AtSpiInternals::childByExtents(Ask& a, const Ref& parent, NSPoint point,
                                            NSPoint offset, int* looked, Ref* found, int through,
                                            bool few, bool* partly) {
  int count = 0;
  std::vector<Ref> list;
  bool listed = false;
  {
    Status s = co_await lastChildren(a, parent, few, &count, &list);
    if (s != Status::success) co_return s == Status::timedOut ? s : Status::success;
    listed = few || count <= kMaxChildrenPerLevel;
  }
  Ref visible;
  std::vector<std::pair<Ref, Ref>> pages;  // looked through without a place of their own
  std::vector<Ref> visibles;               // visible but not showing, the topmost first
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
    bool noPlace = s == Status::attributeUnsupported;
    if (!pages.empty() && !noPlace) continue;  // another page, if any, is all that may be on top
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
      if (!inside.null() && noPlace) {
        pages.emplace_back(child, inside);
      } else if (!inside.null()) {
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
    if (hasState(set, ATSPI_STATE_VISIBLE)) {
      if (visible.null()) visible = child;
      visibles.push_back(child);
    }
  }
  if (!pages.empty()) co_return co_await pageShownAmong(a, pages, point, offset, found);
  if (visibles.size() > 1) {
    Status s = co_await stackContentShown(a, parent, visibles, point, offset, &visible);
    if (s != Status::success) co_return s;
  }
  if (!visible.null()) {
    bool counts = false;
    Status s = co_await visibleCounts(a, parent, &counts);
    if (s == Status::timedOut) co_return s;
    if (!counts) visible = Ref{};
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

// Whether extents say where a child is: GTK 3 gives the least integer for a child it has not
// placed (one scrolled out of view, most often).
bool AtSpiInternals::placed(NSRect f) {
  return NSMinX(f) != static_cast<float>(INT_MIN) && NSMinY(f) != static_cast<float>(INT_MIN);
}

// Whether one rectangle comes before another in reading order: a row above it, or in the same
// row, to its left.
bool AtSpiInternals::comesBefore(NSRect f, NSRect g) {
  if (NSMaxY(f) <= NSMinY(g)) return true;
  if (NSMaxY(g) <= NSMinY(f)) return false;
  return NSMaxX(f) <= NSMinX(g);
}

// Among all `count` children of a big container, the one that holds the point, by halving,
// once the first and the last child show in which order they are listed: in reading order, or
// its reverse (GTK 3 lists a grid's children last-added first). None where the two say no order,
// or where the halving meets a child that is not placed (which side of the point it lies on is
// not known) or finds none.
Task<Status> AtSpiInternals::childInOrder(Ask& a, const Ref& parent, NSPoint point, NSPoint offset,
                                          int count, int* looked, Ref* found) {
  NSRect ends[2];
  for (int i = 0; i < 2; ++i) {
    if (++*looked > kMaxChildrenLooked) co_return Status::success;
    Ref child;
    Status s = co_await childAtIndex(a, parent, i == 0 ? 0 : count - 1, &child);
    if (s != Status::success) co_return s;
    s = co_await extents(a, child, &ends[i]);
    if (s != Status::success) co_return s;
    if (!placed(ends[i])) co_return Status::success;
  }
  bool forward = comesBefore(ends[0], ends[1]);
  if (!forward && !comesBefore(ends[1], ends[0])) co_return Status::success;
  co_return co_await childInReadingOrder(a, parent, point, offset, count, looked, found, !forward,
                                         true);
}

// Among a container's first `end` children, the one that holds the point, for children laid
// out in reading order (rows from the top, each row from the left: a list, a row, a grid as
// toolkits fill it), or listed in its reverse, found by halving in a few questions however many
// there are. A child that holds the point but is not showing, or children in another order,
// give none; so does, when onlyPlaced, a child that is not placed.
Task<Status> AtSpiInternals::childInReadingOrder(Ask& a, const Ref& parent, NSPoint point,
                                                 NSPoint offset, int end, int* looked, Ref* found,
                                                 bool reversed, bool onlyPlaced) {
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
    if (onlyPlaced && !placed(frame)) co_return Status::success;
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
    if (before != reversed) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  co_return Status::success;
}

// Whether a child that is visible but not showing may be the answer under `parent`: only where
// the toolkit leaves showing to its windows (GTK 4 says it of its windows alone), so under a
// window, or under a parent that is not showing either. Under a showing parent of any other
// toolkit, such a child is not on the screen (a page not shown, a hidden bar).
Task<Status> AtSpiInternals::visibleCounts(Ask& a, const Ref& parent, bool* counts) {
  *counts = true;
  AtspiRole r = ATSPI_ROLE_INVALID;
  Status s = co_await role(a, parent, &r);
  if (s != Status::success) co_return s;
  if (r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG) {
    co_return Status::success;
  }
  uint64_t set = 0;
  s = co_await states(a, parent, &set);
  if (s != Status::success) co_return s;
  *counts = !hasState(set, ATSPI_STATE_SHOWING);
  co_return Status::success;
}

// The pages of a GTK 4 stack: one is shown, and the others keep the place they had when they
// were (their widgets visible, as every widget is; GTK 4 says showing of windows alone). Which
// is shown the toolkit tells by what it finds at the point: in a widget that is not shown it
// finds nothing, once what lies at the point inside has been listed. Of `contents` (the topmost
// first) the first in which it finds anything is the answer; where it finds nothing in any (what is
// there may be something it was never asked about), the answer is a failure, as a control of the
// page shown may be at the point.
Task<Status> AtSpiInternals::shownAmong(Ask& a, const std::vector<Ref>& contents, NSPoint point,
                                        NSPoint offset, size_t* shown) {
  int x = static_cast<int>(std::floor(point.x - offset.x));
  int y = static_cast<int>(std::floor(point.y - offset.y));
  for (size_t i = 0; i < contents.size(); ++i) {
    // What lies at the point inside is listed first, so that the toolkit names it.
    Ref inner = contents[i];
    int looked = 0;
    for (int depth = 0; depth < kMaxLookedThrough + 2 && !inner.null(); ++depth) {
      Ref next;
      Status s = co_await childByExtents(a, inner, point, offset, &looked, &next);
      if (s == Status::timedOut) co_return s;
      if (s != Status::success) break;
      inner = next;
    }
    Ref picked;
    Status s = co_await childAtPoint(a, contents[i], x, y, &picked);
    if (s == Status::timedOut) co_return s;
    if (s == Status::success && !picked.null()) {
      *shown = i;
      co_return Status::success;
    }
  }
  // What is at the point may be a part the toolkit never names (the text inside GTK 4's entry):
  // elsewhere in the same content, near its corners and at its centre, it finds something of a
  // page that is shown, and nothing of one that is not.
  for (size_t i = 0; i < contents.size(); ++i) {
    NSRect f;
    Status s = co_await extents(a, contents[i], &f);
    if (s == Status::timedOut) co_return s;
    if (s != Status::success || NSWidth(f) < 4 || NSHeight(f) < 4) continue;
    const NSPoint probes[] = {{NSMinX(f) + 1, NSMinY(f) + 1},
                              {NSMinX(f) + NSWidth(f) - 2, NSMinY(f) + 1},
                              {NSMinX(f) + 1, NSMinY(f) + NSHeight(f) - 2},
                              {NSMinX(f) + NSWidth(f) - 2, NSMinY(f) + NSHeight(f) - 2},
                              {NSMinX(f) + NSWidth(f) / 2, NSMinY(f) + NSHeight(f) / 2}};
    for (const NSPoint& p : probes) {
      Ref picked;
      s = co_await childAtPoint(a, contents[i], static_cast<int>(p.x), static_cast<int>(p.y),
                                &picked);
      if (s == Status::timedOut) co_return s;
      if (s == Status::success && !picked.null()) {
        *shown = i;
        co_return Status::success;
      }
    }
  }
  co_return Status::failure;
}

// Several children without a place of their own (GTK 4's stack pages, listed one by one) hold the
// point through what they hold: the one shown is the answer.
Task<Status> AtSpiInternals::pageShownAmong(Ask& a, const std::vector<std::pair<Ref, Ref>>& pages,
                                            NSPoint point, NSPoint offset, Ref* found) {
  if (pages.size() == 1) {
    *found = pages.front().second;
    co_return Status::success;
  }
  std::vector<Ref> contents;
  for (const auto& [page, inside] : pages) contents.push_back(inside);
  size_t shown = 0;
  Status s = co_await shownAmong(a, contents, point, offset, &shown);
  if (s == Status::success) *found = contents[shown];
  co_return s;
}

// Children visible but not showing that hold the point, the topmost first: where the topmost is
// the content of a GTK 4 stack's page (its parent, the page, has no place of its own and is not
// the container that lists it) and another such content holds the point too, the stack has
// shown another page before: the one shown is the answer (`visible` stays the topmost otherwise).
Task<Status> AtSpiInternals::stackContentShown(Ask& a, const Ref& container,
                                               const std::vector<Ref>& visibles, NSPoint point,
                                               NSPoint offset, Ref* visible) {
  std::vector<Ref> contents;
  for (const Ref& child : visibles) {
    Ref page;
    Status s = co_await parentOf(a, child, &page);
    if (s == Status::timedOut) co_return s;
    if (s != Status::success || page.null() || page == container) continue;
    bool placed = true;
    s = co_await hasComponent(a, page, &placed);
    if (s == Status::timedOut) co_return s;
    if (s == Status::success && !placed) contents.push_back(child);
  }
  if (contents.size() < 2 || contents.front() != visibles.front()) co_return Status::success;
  size_t shown = 0;
  Status s = co_await shownAmong(a, contents, point, offset, &shown);
  if (s == Status::success) *visible = contents[shown];
  co_return s;
}

// GTK 4 names the child at a point only once it has been asked about that child: the first time
// over a control it answers nothing, and the control's extents (its content, without its border
// and padding) may not hold the point either. Once the children have been listed, it is asked
// again; a container whose children were never listed, or that has none, is not.
Task<Status> AtSpiInternals::childAtPointOnceListed(Ask& a, const Ref& parent, int x, int y,
                                                    Ref* out) {
  *out = Ref{};
  const Picture::Facts& f = facts(a, parent);
  bool listed = (f.children && !f.children->empty()) || !f.childAt.empty();
  if (!listed) co_return Status::success;
  Status s = co_await childAtPoint(a, parent, x, y, out);
  co_return s == Status::timedOut ? s : Status::success;
}

}  // namespace pellum::lnx
