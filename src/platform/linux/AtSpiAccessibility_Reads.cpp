// What a caller reads of an element, and what a hit test reads for its reply.

#include "platform/linux/AtSpiAccessibility_Internals.h"

#include "platform/linux/AtSpiRoles.h"

namespace pellum::lnx {

// Whether a page tab's child lies outside the tab: the tab's extents are invalid, or the
// child's centre is not inside them.
Task<Status> AtSpiInternals::besideItsTab(Ask& a, const Ref& child, const Ref& tab, bool* beside) {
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
Task<Status> AtSpiInternals::visibleParent(Ask& a, const Ref& object, Ref* out) {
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

// A combo box with a text entry is a text field with a list to its user (a browser's address
// bar, GTK's and Qt's editable combo boxes): a long press on its text opens the text's menu. So
// it is where the press is on its text (aboveText: it was reached from its entry, upwards),
// or where it is the text itself, editable with editable text of its own. Its button, and a
// combo box without text, stay a pop-up button.
Task<Status> AtSpiInternals::comboBoxIsTextField(Ask& a, const Ref& combo, bool aboveText,
                                                 bool* out) {
  *out = aboveText;
  if (aboveText) co_return Status::success;
  uint64_t set = 0;
  Status s = co_await states(a, combo, &set);
  if (s != Status::success || !hasState(set, ATSPI_STATE_EDITABLE)) co_return s;
  co_return co_await hasEditableText(a, combo, out);
}

// Everything that a reply's reads ask of the element and its lineage, read along with the
// answer: each one's role, name and parent, whether it has a place on the screen, the states
// of text (whose role name tells one line from many) and of a combo box found itself (whether
// it is a text field), and the extents of the element and of
// the untitled scroll area above it that a press is measured by.
Task<Status> AtSpiInternals::readLineage(Ask& a, const Ref& element) {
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
    if (s == Status::success && r == ATSPI_ROLE_COMBO_BOX && e == element) {
      bool text = false;
      s = co_await comboBoxIsTextField(a, e, false, &text);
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

}  // namespace pellum::lnx
