// What one question tells of an object (role, states, name, parent, extents, children),
// kept as long as it holds.

#include "platform/linux/AtSpiAccessibility_Internals.h"

#include <cctype>

namespace pellum::lnx {

AtSpiInternals::Lasting& AtSpiInternals::lastingOf(const Ref& object) {
  if (lasting.size() >= kMaxLasting && lasting.count(object) == 0) lasting.clear();
  return lasting[object];
}

Task<Status> AtSpiInternals::role(Ask& a, const Ref& object, AtspiRole* out) {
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

Task<Status> AtSpiInternals::states(Ask& a, const Ref& object, uint64_t* out) {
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

Task<Status> AtSpiInternals::name(Ask& a, const Ref& object, std::string* out) {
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
Task<Status> AtSpiInternals::parentOf(Ask& a, const Ref& object, Ref* out) {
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

void AtSpiInternals::learnComponent(const Ref& object, Status s) {
  if (s == Status::success || s == Status::failure) lastingOf(object).component = true;
  if (s == Status::attributeUnsupported) lastingOf(object).component = false;
}

// Whether the object has a place on the screen (the Component interface).
Task<Status> AtSpiInternals::hasComponent(Ask& a, const Ref& object, bool* out) {
  if (auto it = lasting.find(object); it != lasting.end() && it->second.component) {
    *out = *it->second.component;
    co_return Status::success;
  }
  Reply reply;
  Status s = co_await accessible(a, object, "GetInterfaces", nullptr, "(as)", &reply);
  if (s != Status::success) co_return s;
  const gchar** names = nullptr;
  g_variant_get(reply.body(), "(^a&s)", &names);
  bool found = false, editable = false;
  for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
    found = found || g_strcmp0(*n, kComponent) == 0;
    editable = editable || g_strcmp0(*n, kEditableText) == 0;
  }
  g_free(names);
  lastingOf(object).component = found;
  lastingOf(object).editableText = editable;
  *out = found;
  co_return Status::success;
}

// Whether the object's text can be edited (the EditableText interface), read with whether it has
// a place on the screen.
Task<Status> AtSpiInternals::hasEditableText(Ask& a, const Ref& object, bool* out) {
  if (auto it = lasting.find(object); it == lasting.end() || !it->second.editableText) {
    lastingOf(object).component.reset();
    bool component = false;
    Status s = co_await hasComponent(a, object, &component);
    if (s != Status::success) co_return s;
  }
  *out = lastingOf(object).editableText.value_or(false);
  co_return Status::success;
}

// Screen extents: success, failure when they read as invalid, attributeUnsupported for an
// object with no place on the screen.
Task<Status> AtSpiInternals::extents(Ask& a, const Ref& object, NSRect* out) {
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
Task<Status> AtSpiInternals::childAtPoint(Ask& a, const Ref& object, int x, int y, Ref* out) {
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

Task<Status> AtSpiInternals::childCount(Ask& a, const Ref& object, int* out) {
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

Task<Status> AtSpiInternals::children(Ask& a, const Ref& object, std::vector<Ref>* out) {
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

Task<Status> AtSpiInternals::childAtIndex(Ask& a, const Ref& object, int index, Ref* out) {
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

// Whether the toolkit of the application that an object belongs to looks at every child (or
// more) for a child-at-point over a big container: GTK and Qt, by what they say of themselves
// (GTK 3 through its bridge "gtk", GTK 4 "GTK", Qt 5 "Qt"). Others
// (Firefox, LibreOffice) answer it from their own layout, the topmost of overlapping children
// included: they are asked as before. Kept while the application is on the bus.
Task<Status> AtSpiInternals::childAtPointIsCostly(Ask& a, const std::string& application,
                                                  bool* costly) {
  if (auto known = costlyChildAtPoint.find(application); known != costlyChildAtPoint.end()) {
    *costly = known->second;
    co_return Status::success;
  }
  Ref root{application, kRootPath};
  for (const Ref& r : roots) {
    if (r.bus == application) root = r;
  }
  Reply reply;
  Status s = co_await query(a, root.bus, root.path, kProperties, "Get",
                            g_variant_new("(ss)", "org.a11y.atspi.Application", "ToolkitName"),
                            "(v)", &reply);
  if (s == Status::timedOut) co_return s;
  std::string toolkit;
  if (s == Status::success) {
    GVariant* value = nullptr;
    g_variant_get(reply.body(), "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      toolkit = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
  }
  std::transform(toolkit.begin(), toolkit.end(), toolkit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  *costly = toolkit == "gtk" || toolkit == "qt";
  if (costlyChildAtPoint.size() >= kMaxProcessesKept) costlyChildAtPoint.clear();
  costlyChildAtPoint[application] = *costly;
  co_return Status::success;
}

}  // namespace pellum::lnx
