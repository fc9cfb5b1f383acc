#pragma once

// The one table from AT-SPI roles to the role names that the system matches ("AXButton",
// "AXMenu", ...). The inspector refuses a press when a role name in the lineage contains one
// of its excluded names, so a role that the user presses and holds as part of its ordinary
// use (buttons, menus, sliders, scroll bars) must map to a name that contains one, and a role
// where a secondary click is wanted (text, documents, canvases, terminals) must not.

#include <atspi/atspi-constants.h>

namespace pellum::lnx {

// The role name for an AT-SPI role. Text roles (text, entry, password text) are "AXTextArea"
// when the element is multi-line and "AXTextField" otherwise; multiLine matters for no other
// role. Roles with no counterpart give "AXUnknown".
const char* axRoleForAtspiRole(AtspiRole role, bool multiLine);

// Whether the role name depends on the multi-line state, so that the state is worth reading.
bool atspiRoleIsText(AtspiRole role);

}  // namespace pellum::lnx
