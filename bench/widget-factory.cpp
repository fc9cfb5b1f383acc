// How many of the controls of gtk4-widget-factory's first page a press start refuses: every
// element of its accessibility tree whose role is one the left-button watcher excludes, that
// is visible with all its ancestors and has extents of its own, is pressed at its centre (the
// pointer moved there by the test hand) and asked about through the system's own inspector.
// It prints one line a control and the count.
//
// Usage: widget-factory      (built as build/bench/widget-factory; not run by the tests)
// It starts its own Xvfb, session bus and accessibility bus, and ends them by their ids.

#include <atspi/atspi.h>
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/inspection/AccessibilityInfoInspector.h"
#include "framework/AXError.h"
#include "framework/AXUIElement.h"
#include "platform/Process.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/AtSpiRoles.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11Session.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

namespace {

using namespace pellum;
using Inspector = AccessibilityInfoInspector;

const std::vector<std::string> kNonoUIElements = {"AXMenu",     "AXButton",      "AXPopUpButton",
                                                  "AXSlider",   "AXDockItem",    "AXScrollBar",
                                                  "AXCheckBox", "AXRadioButton", "AXGrowArea"};

bool excluded(const std::string& role) {
  for (const auto& s : kNonoUIElements) {
    if (role.find(s) != std::string::npos) return true;
  }
  return false;
}

struct Control {
  std::string what;
  int x, y;
};

// The controls under an element, the outermost one of a nest only (a button's own label is
// not a control of its own, and a press on it is a press on the button).
void collect(AtspiAccessible* a, std::vector<Control>* found, int depth) {
  if (depth > 64) return;
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  bool visible = atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
  g_object_unref(states);
  if (!visible && depth > 0) return;
  AtspiRole role = atspi_accessible_get_role(a, nullptr);
  std::string name = lnx::axRoleForAtspiRole(role, false);
  AtspiComponent* component = atspi_accessible_get_component_iface(a);
  if (component != nullptr && excluded(name) && role != ATSPI_ROLE_MENU_BAR &&
      role != ATSPI_ROLE_MENU && role != ATSPI_ROLE_MENU_ITEM) {
    AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
    if (r != nullptr && r->width > 2 && r->height > 2) {
      gchar* label = atspi_accessible_get_name(a, nullptr);
      found->push_back({name + " '" + (label != nullptr ? label : "") + "'", r->x + r->width / 2,
                        r->y + r->height / 2});
      g_free(label);
      g_free(r);
      g_object_unref(component);
      return;
    }
    g_free(r);
  }
  if (component != nullptr) g_object_unref(component);
  int count = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < count && i < 500; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (child == nullptr) continue;
    collect(child, found, depth + 1);
    g_object_unref(child);
  }
}

}  // namespace

int main() {
  test::XvfbServer x;
  test::SessionBus bus;
  test::AtSpiSession a11y(x.display(), bus.address());
  x.exportDisplay();
  bus.exportAddress();
  a11y.exportEnvironment();

  lnx::GLibRunLoopDriver runLoop;
  auto session = lnx::X11Session::open("widget-factory", nullptr);
  if (!session) return 1;
  lnx::X11MouseService mouse(*session);
  lnx::Ewmh windows(*session);
  lnx::AtSpiAccessibility accessibility(runLoop, &windows);
  Services services;
  services.runLoop = &runLoop;
  services.mouse = &mouse;
  services.accessibility = &accessibility;
  Process process("widget-factory", services);
  ProcessScope scope(process);
  test::TestHand hand(x.display());

  test::ChildProcess::Options options;
  options.argv = {"gtk4-widget-factory"};
  options.environment = a11y.environment();
  options.environment.emplace_back("GDK_BACKEND", "x11");
  test::ChildProcess factory(options);

  std::vector<Control> controls;
  test::eventuallyTurningGLib(
      [&] {
        controls.clear();
        AtspiAccessible* desktop = atspi_get_desktop(0);
        int apps = atspi_accessible_get_child_count(desktop, nullptr);
        for (int i = 0; i < apps; ++i) {
          AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
          if (app == nullptr) continue;
          collect(app, &controls, 0);
          g_object_unref(app);
        }
        g_object_unref(desktop);
        return controls.size() >= 10;
      },
      60);
  // Let the window settle: the first frames still move widgets.
  test::eventuallyTurningGLib([] { return false; }, 2);
  // The window is wider than the screen: what lies beyond it cannot be pressed.
  int refused = 0;
  lnx::RootRect root = windows.rootRect();
  std::erase_if(controls, [&](const Control& c) {
    return c.x < root.x || c.y < root.y || c.x >= root.right() || c.y >= root.bottom();
  });
  for (const auto& c : controls) {
    hand.moveTo(c.x, c.y);
    // GTK 4 widens an overlay scroll bar when the pointer comes near, as a user's would.
    test::eventuallyTurningGLib([] { return false; }, 0.3);
    bool no = Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements);
    refused += no ? 1 : 0;
    std::string found;
    if (!no) {
      AXUIElementRef element;
      if (AXUIElementCopyElementAtPosition(AXUIElementCreateSystemWide(), c.x, c.y, &element) ==
          kAXErrorSuccess) {
        auto lineage = Inspector::lineageOfUIElement(element);
        found = " (found " + Inspector::lineageDescriptionOfUIElement(element) + ")";
      } else {
        found = " (found nothing)";
      }
    }
    std::printf("%-8s %4d %4d  %s%s\n", no ? "refused" : "CLICKED", c.x, c.y, c.what.c_str(),
                found.c_str());
  }
  std::printf("refused %d of %zu controls\n", refused, controls.size());
  factory.stop();
  return 0;
}
