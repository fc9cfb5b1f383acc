/*
 * Walks the live accessibility tree through libatspi, one child at a time, to find accessibles by
 * role and name, by role alone or by process, and to read a state. Both recursive searches drop
 * the reference on a child once its subtree has been looked at; a match outlives that because it
 * takes another reference of its own. A child that cannot be fetched comes back null and counts as
 * an empty subtree.
 */
#include "support/AtSpiTree.h"

namespace pellum::test {

AtspiAccessible* findAccessible(AtspiAccessible* root, AtspiRole role, const std::string& name) {
  if (root == nullptr) return nullptr;
  GError* error = nullptr;
  AtspiRole r = atspi_accessible_get_role(root, &error);
  g_clear_error(&error);
  // The name is asked for only where the role fits, which spares a call for the rest.
  if (role == ATSPI_ROLE_INVALID || r == role) {
    gchar* n = atspi_accessible_get_name(root, nullptr);
    bool match = n != nullptr && name == n;
    g_free(n);
    if (match) return static_cast<AtspiAccessible*>(g_object_ref(root));
  }
  int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
    AtspiAccessible* found = findAccessible(child, role, name);
    if (child != nullptr) g_object_unref(child);
    if (found != nullptr) return found;
  }
  return nullptr;
}

void findAllAccessibles(AtspiAccessible* root, AtspiRole role, std::vector<AtspiAccessible*>* out) {
  if (root == nullptr) return;
  if (atspi_accessible_get_role(root, nullptr) == role) {
    out->push_back(static_cast<AtspiAccessible*>(g_object_ref(root)));
  }
  int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
    findAllAccessibles(child, role, out);
    if (child != nullptr) g_object_unref(child);
  }
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  if (a == nullptr) return false;
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  if (states == nullptr) return false;
  bool on = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return on;
}

AtspiAccessible* applicationOfProcess(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* app = nullptr;
  int n = atspi_accessible_get_child_count(desktop, nullptr);
  // Stops at the first match, which keeps the reference from the lookup; those passed over are
  // released.
  for (int i = 0; i < n && app == nullptr; ++i) {
    AtspiAccessible* a = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (a == nullptr) continue;
    if (atspi_accessible_get_process_id(a, nullptr) == static_cast<guint>(pid)) {
      app = a;
    } else {
      g_object_unref(a);
    }
  }
  g_object_unref(desktop);
  return app;
}

}  // namespace pellum::test
