#include "platform/linux/AtSpiRoles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "agent/engine/LeftMouseButtonWatcher.h"

namespace pellum::test {
namespace {

// Whether the watcher refuses a press over an element of this role name, by its own list.
bool refused(const std::string& roleName) {
  const auto& nono = LeftMouseButtonWatcher::defaultNonoUIElements();
  std::string description = "<" + roleName + ">";
  return std::any_of(nono.begin(), nono.end(), [&](const std::string& excluded) {
    return description.find(excluded) != std::string::npos;
  });
}

// What a user presses and holds as part of its ordinary use (buttons, tabs, menus, sliders,
// scroll bars, headers that sort) is refused; every other role, text above all, gets the
// secondary click.
TEST(AtSpiRolesTest, ExactlyTheControlsAreRefused) {
  const std::set<AtspiRole> controls = {
      ATSPI_ROLE_PUSH_BUTTON,
      ATSPI_ROLE_TOGGLE_BUTTON,
      ATSPI_ROLE_PUSH_BUTTON_MENU,
      ATSPI_ROLE_CHECK_BOX,
      ATSPI_ROLE_RADIO_BUTTON,
      ATSPI_ROLE_PAGE_TAB,
      ATSPI_ROLE_COMBO_BOX,
      ATSPI_ROLE_SLIDER,
      ATSPI_ROLE_DIAL,
      ATSPI_ROLE_SCROLL_BAR,
      ATSPI_ROLE_MENU,
      ATSPI_ROLE_POPUP_MENU,
      ATSPI_ROLE_MENU_BAR,
      ATSPI_ROLE_MENU_ITEM,
      ATSPI_ROLE_CHECK_MENU_ITEM,
      ATSPI_ROLE_RADIO_MENU_ITEM,
      ATSPI_ROLE_TEAROFF_MENU_ITEM,
      ATSPI_ROLE_COLUMN_HEADER,
      ATSPI_ROLE_ROW_HEADER,
      ATSPI_ROLE_TABLE_COLUMN_HEADER,
      ATSPI_ROLE_TABLE_ROW_HEADER,
  };
  for (int r = 0; r < ATSPI_ROLE_LAST_DEFINED; ++r) {
    auto role = static_cast<AtspiRole>(r);
    for (bool multiLine : {false, true}) {
      std::string name = lnx::axRoleForAtspiRole(role, multiLine);
      SCOPED_TRACE("role " + std::to_string(r) + " -> " + name);
      EXPECT_TRUE(name.starts_with("AX"));
      EXPECT_EQ(refused(name), controls.count(role) == 1);
    }
  }
}

TEST(AtSpiRolesTest, TextIsAnAreaOrAFieldByItsLinesAndNeverRefused) {
  for (AtspiRole text : {ATSPI_ROLE_TEXT, ATSPI_ROLE_ENTRY, ATSPI_ROLE_PASSWORD_TEXT}) {
    EXPECT_TRUE(lnx::atspiRoleIsText(text));
    EXPECT_STREQ(lnx::axRoleForAtspiRole(text, true), "AXTextArea");
    EXPECT_STREQ(lnx::axRoleForAtspiRole(text, false), "AXTextField");
    EXPECT_FALSE(refused(lnx::axRoleForAtspiRole(text, true)));
  }
  EXPECT_FALSE(lnx::atspiRoleIsText(ATSPI_ROLE_PUSH_BUTTON));
}

}  // namespace
}  // namespace pellum::test
