// What the hit test counts as the element under a press, on a screen of 2560x1600 with real
// clients: applications that run scaled (GDK_SCALE, QT_SCALE_FACTOR) and answer in their own
// pixels, GTK 4's window widget inside its X window, the pages of a stack that are not shown,
// and combo boxes that are text fields.

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/inspection/AccessibilityInfoInspector.h"
#include "framework/AXUIElement.h"
#include "framework/Events.h"
#include "platform/Process.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11Session.h"
#include "support/AtSpiSession.h"
#include "support/AtSpiTree.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

namespace pellum::test {
namespace {

using Inspector = AccessibilityInfoInspector;
using Rect = GtkTestClient::Rect;

// The left-button watcher's excluded roles.
const std::vector<std::string> kNonoUIElements = {"AXMenu",     "AXButton",      "AXPopUpButton",
                                                  "AXSlider",   "AXDockItem",    "AXScrollBar",
                                                  "AXCheckBox", "AXRadioButton", "AXGrowArea"};

float midX(NSRect r) {
  return NSMinX(r) + NSWidth(r) / 2;
}
float midY(NSRect r) {
  return NSMinY(r) + NSHeight(r) / 2;
}

NSPoint centreOf(const Rect& r) {
  return NSPoint{static_cast<float>(r.centerX()), static_cast<float>(r.centerY())};
}

// A point `inset` pixels inside a corner of r: dx, dy say which (-1 the left or top, 1 the right
// or bottom).
NSPoint cornerOf(const Rect& r, int dx, int dy, int inset) {
  return NSPoint{static_cast<float>(dx < 0 ? r.x + inset : r.x + r.width - 1 - inset),
                 static_cast<float>(dy < 0 ? r.y + inset : r.y + r.height - 1 - inset)};
}

// A screen of 2560x1600 with its session bus and accessibility bus, for one test.
struct Desktop {
  Desktop() {
    x.exportDisplay();
    bus.exportAddress();
    a11y.exportEnvironment();
  }
  XvfbServer x{2560, 1600};
  SessionBus bus;
  AtSpiSession a11y{x.display(), bus.address()};
};

class HitTestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new Desktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  // gedit on a home and settings of its own, opening one file per name; ended, and its home
  // removed, when the object goes.
  struct Gedit {
    std::filesystem::path home;
    std::unique_ptr<ChildProcess> process;
    ~Gedit() {
      process.reset();
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    }
  };
  static std::unique_ptr<Gedit> startGedit(const std::string& folder,
                                           const std::vector<std::string>& files) {
    auto gedit = std::make_unique<Gedit>();
    gedit->home = std::filesystem::path(::testing::TempDir()) / folder;
    std::filesystem::create_directories(gedit->home);
    ChildProcess::Options o;
    o.argv = {"gedit", "--standalone"};
    for (const std::string& file : files) {
      std::ofstream(gedit->home / file) << file << "\n";
      o.argv.push_back((gedit->home / file).string());
    }
    o.environment = desktop_->a11y.environment();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      o.environment.push_back({name, (gedit->home / name).string()});
    }
    o.environment.push_back({"GSETTINGS_BACKEND", "memory"});
    gedit->process = std::make_unique<ChildProcess>(o);
    return gedit;
  }

  HitTestTest()
      : session_(lnx::X11Session::open("hit_test_tests", nullptr)),
        mouse_(*session_),
        process_("HitTestTest", services()),
        scope_(process_) {}

  Services services() {
    Services s;
    s.runLoop = &runLoop_;
    s.log = &log_;
    s.mouse = &mouse_;
    s.accessibility = &accessibility_;
    return s;
  }

  // A test client on the session, with `more` in its environment, once it has shown.
  std::unique_ptr<GtkTestClient> start(const char* program, std::vector<std::string> arguments,
                                       GtkTestClient::Environment more = {}) {
    GtkTestClient::Environment environment = desktop_->a11y.environment();
    environment.insert(environment.end(), more.begin(), more.end());
    auto client =
        std::make_unique<GtkTestClient>(desktop_->x.display(), environment, arguments, program);
    EXPECT_TRUE(client->waitUntilReady()) << client->process().standardError();
    return client;
  }

  // What the inspector finds at a point: whether a press there is refused, the element's
  // lineage, and the frame a press there is measured by. A loaded machine can make one hit test
  // run out of its budget: one that finds nothing is asked again for a moment.
  struct Found {
    bool refused = false;
    std::string lineage;
    std::string last;  // the element's own line
    NSRect frame = NSZeroRect;
  };
  std::optional<Found> at(NSPoint p) {
    hand_.moveTo(static_cast<int>(p.x), static_cast<int>(p.y));
    AXUIElementRef element = nullptr;
    eventuallyTurningGLib(
        [&] {
          element = elementUnderPointer();
          return element != nullptr;
        },
        0.5);
    Found f;
    if (element == nullptr) {
      // The hit test failed: a press there is refused, as nothing can tell what is there.
      f.refused = Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements);
      f.lineage = "(no element)";
      return f;
    }
    f.refused = Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements);
    f.lineage = Inspector::lineageDescriptionOfUIElement(element);
    std::vector<std::string> lineage = Inspector::lineageOfUIElement(element);
    f.last = lineage.empty() ? "" : lineage.back();
    f.frame = Inspector::rectForElementUnderMouse();
    return f;
  }

  // Waits until the client's tree answers at the widget: its bridge registers a little after
  // its window appears.
  bool reachable(const GtkTestClient& client, const std::string& widget) {
    NSPoint p = centreOf(client.geometry(widget));
    hand_.moveTo(static_cast<int>(p.x), static_cast<int>(p.y));
    return eventuallyTurningGLib([&] { return elementUnderPointer() != nullptr; }, 20.0);
  }

  AXUIElementRef elementUnderPointer() {
    g_main_context_iteration(nullptr, FALSE);
    Point p;
    GetMouse(&p);
    AXUIElementRef element = nullptr;
    AXUIElementCopyElementAtPosition(AXUIElementCreateSystemWide(), p.h, p.v, &element);
    return element;
  }

  // Every point refused or not as it should be, and with `held`, what is measured holds the
  // point (GTK 4 gives a widget's content box, without its border and padding).
  void expectAt(const std::vector<std::pair<std::string, NSPoint>>& points, bool refused,
                bool held = true) {
    for (const auto& [what, p] : points) {
      SCOPED_TRACE(what + " at " + std::to_string(static_cast<int>(p.x)) + "," +
                   std::to_string(static_cast<int>(p.y)));
      std::optional<Found> f = at(p);
      ASSERT_TRUE(f.has_value()) << "nothing found";
      EXPECT_EQ(f->refused, refused) << f->lineage;
      EXPECT_TRUE(!held || NSPointInRect(p, f->frame))
          << f->lineage << " measured by " << NSMinX(f->frame) << "," << NSMinY(f->frame) << " "
          << NSWidth(f->frame) << "x" << NSHeight(f->frame);
    }
  }

  struct Log : LogService {
    void log(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
  };

  static Desktop* desktop_;
  Log log_;
  lnx::GLibRunLoopDriver runLoop_;
  std::unique_ptr<lnx::X11Session> session_;
  lnx::X11MouseService mouse_;
  lnx::Ewmh windows_{*session_};
  lnx::AtSpiAccessibility accessibility_{runLoop_, &windows_};
  Process process_;
  ProcessScope scope_;
  TestHand hand_{desktop_->x.display()};
};

Desktop* HitTestTest::desktop_ = nullptr;

struct Scaled {
  const char* name;
  const char* program;
  GtkTestClient::Environment environment;
  // Under a window manager (openbox), whose frame GTK 3 and Qt give as their window's extents.
  bool managed = false;
};

class ScaledTest : public HitTestTest, public ::testing::WithParamInterface<Scaled> {
 protected:
  // The controls a press is refused on, and the text where it is not, all over the window.
  void expectControlsRefusedAndTextNot(const GtkTestClient& client) {
    std::vector<std::pair<std::string, NSPoint>> controls, text, corners;
    for (const char* widget : {"button", "check", "radio2", "scale", "vscrollbar", "filemenu"}) {
      controls.emplace_back(widget, centreOf(client.geometry(widget)));
    }
    for (const char* widget : {"textview", "entry"}) {
      const Rect r = client.geometry(widget);
      text.emplace_back(widget, centreOf(r));
      for (auto [dx, dy] : {std::pair{-1, -1}, std::pair{1, -1}, std::pair{-1, 1}, std::pair{1, 1}})
        corners.emplace_back(
            std::string(widget) + " corner " + std::to_string(dx) + "," + std::to_string(dy),
            cornerOf(r, dx, dy, 6));
    }
    expectAt(controls, true);
    // The last pixels of a control too (not its corners, which GTK rounds off).
    const Rect button = client.geometry("button");
    expectAt({{"button's right edge", NSPoint{static_cast<float>(button.x + button.width - 2),
                                              static_cast<float>(button.centerY())}}},
             true, false);
    expectAt(text, false);
    expectAt(corners, false, false);
  }
};

TEST_P(ScaledTest, AtScaleTwoTextEverywhereIsNotRefusedAndEveryControlIs) {
  const Scaled& s = GetParam();
  if (s.program[0] == '\0') GTEST_SKIP() << "its test client was not built";
  std::unique_ptr<ChildProcess> manager;
  if (s.managed) {
    if (system("command -v openbox > /dev/null") != 0) GTEST_SKIP() << "no openbox";
    ChildProcess::Options o;
    o.argv = {"openbox"};
    o.environment = desktop_->a11y.environment();
    manager = std::make_unique<ChildProcess>(o);
    ASSERT_TRUE(eventually([&] { return windows_.windowManagerRunning(); }));
  }
  auto client = start(s.program, {"--class", "PellumScaledClient", "--position", "300", "200"},
                      s.environment);
  ASSERT_FALSE(HasFailure());
  // At scale 2 the window is twice the size it asks for.
  EXPECT_GT(client->geometry("textview").width, 1000);
  ASSERT_TRUE(reachable(*client, "textview"));
  expectControlsRefusedAndTextNot(*client);
}

INSTANTIATE_TEST_SUITE_P(
    Toolkits, ScaledTest,
    ::testing::Values(
        Scaled{"GTK3", PELLUM_TEST_CLIENT, {{"GDK_SCALE", "2"}}},
        Scaled{"GTK4", PELLUM_TEST_CLIENT_GTK4, {{"GDK_SCALE", "2"}}},
        Scaled{"Qt5",
               PELLUM_TEST_CLIENT_QT5,
               {{"QT_SCALE_FACTOR", "2"}, {"QT_AUTO_SCREEN_SCALE_FACTOR", "0"}}},
        Scaled{"GTK3UnderAWindowManager", PELLUM_TEST_CLIENT, {{"GDK_SCALE", "2"}}, true},
        Scaled{"Qt5UnderAWindowManager",
               PELLUM_TEST_CLIENT_QT5,
               {{"QT_SCALE_FACTOR", "2"}, {"QT_AUTO_SCREEN_SCALE_FACTOR", "0"}},
               true}),
    [](const auto& info) { return std::string(info.param.name); });

// A GTK 4 window with a title bar of its own (client-side decorations) and no compositor to
// draw a shadow: its window widget lies inside the X window by the window's border and padding.
// The last pixels of a button and of the scale are refused, those of the text are not.
TEST_F(HitTestTest, TheLastPixelsOfAGtk4ControlInAWindowThatDrawsItsOwnFrameAreRefused) {
  if (std::string(PELLUM_TEST_CLIENT_GTK4).empty()) GTEST_SKIP() << "no GTK 4 test client";
  auto client = start(PELLUM_TEST_CLIENT_GTK4, {"--layout", "csd", "--class", "PellumFramedClient",
                                                "--position", "300", "200"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(reachable(*client, "textview"));
  // The edges, not the corners, which GTK rounds off: a press there is not on the control.
  const Rect button = client->geometry("button");
  const Rect scale = client->geometry("scale");
  auto f = [](int v) { return static_cast<float>(v); };
  expectAt({{"button's right edge", NSPoint{f(button.x + button.width - 1), f(button.centerY())}},
            {"button's bottom edge", NSPoint{f(button.centerX()), f(button.y + button.height - 1)}},
            {"button's left edge", NSPoint{f(button.x), f(button.centerY())}},
            {"scale's right end", NSPoint{f(scale.x + scale.width - 2), f(scale.centerY())}}},
           true, false);
  expectAt({{"text's lower right", cornerOf(client->geometry("textview"), 1, 1, 1)},
            {"entry's lower right", cornerOf(client->geometry("entry"), 1, 1, 4)}},
           false, false);
}

// A GTK 4 stack shows another page and then the first again: the widgets of the page no longer
// shown keep the place they had (GTK 4 says nothing of which are shown), and none of them is
// the element under a press on the page shown.
TEST_F(HitTestTest, AfterAGtk4StackShowedAnotherPageEveryControlOfThePageShownIsRefused) {
  if (std::string(PELLUM_TEST_CLIENT_GTK4).empty()) GTEST_SKIP() << "no GTK 4 test client";
  auto client = start(PELLUM_TEST_CLIENT_GTK4, {"--layout", "stack", "--class", "PellumStackClient",
                                                "--position", "300", "200"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(reachable(*client, "textview"));
  size_t from = client->lineCount();
  client->process().sendSignal(SIGUSR2);
  ASSERT_TRUE(client->waitForLine("switched", 10.0, from).has_value());
  std::vector<std::pair<std::string, NSPoint>> controls;
  for (const char* widget : {"button", "check", "radio2", "scale"})
    controls.emplace_back(widget, centreOf(client->geometry(widget)));
  expectAt(controls, true, false);
  expectAt({{"textview", centreOf(client->geometry("textview"))},
            {"entry", centreOf(client->geometry("entry"))}},
           false, false);
}

// The screen frames of the elements of `role` under root, showing, in tree order.
void framesOf(AtspiAccessible* root, AtspiRole role, std::vector<NSRect>* out, int depth = 0) {
  if (root == nullptr || depth > 40) return;
  if (atspi_accessible_get_role(root, nullptr) == role && hasState(root, ATSPI_STATE_SHOWING)) {
    if (AtspiComponent* c = atspi_accessible_get_component_iface(root)) {
      AtspiRect* e = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
      if (e != nullptr) out->push_back(NSMakeRect(e->x, e->y, e->width, e->height));
      g_free(e);
      g_object_unref(c);
    }
  }
  int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
    framesOf(child, role, out, depth + 1);
    if (child != nullptr) g_object_unref(child);
  }
}

// gedit (GTK 3) with two documents: its tabs, whose extents are their labels while each holds a
// close button too (which GTK 3 does not list), and its status bar, whose buttons ("Plain Text",
// "Tab Width") GTK 3 lists nowhere. A press anywhere on a tab or on the status bar is refused;
// on the text it is not.
TEST_F(HitTestTest, GeditsTabsAndStatusBarAreRefusedAndItsTextIsNot) {
  if (system("command -v gedit > /dev/null") != 0) GTEST_SKIP() << "gedit is not installed";
  auto gedit = startGedit("pellum-gedit-home", {"one.txt", "two.txt"});
  AtspiAccessible* app = nullptr;
  ASSERT_TRUE(eventuallyTurningGLib(
      [&] { return (app = applicationOfProcess(gedit->process->pid())) != nullptr; }, 30));
  std::vector<NSRect> tabs, bars, texts;
  ASSERT_TRUE(eventuallyTurningGLib(
      [&] {
        tabs.clear();
        bars.clear();
        texts.clear();
        framesOf(app, ATSPI_ROLE_PAGE_TAB, &tabs);
        framesOf(app, ATSPI_ROLE_STATUS_BAR, &bars);
        framesOf(app, ATSPI_ROLE_TEXT, &texts);
        return tabs.size() == 2 && bars.size() == 1 && !texts.empty();
      },
      20));
  g_object_unref(app);

  // Along each tab's row: its label, and beside it up to the next tab's, where its close button
  // is; along the status bar from end to end.
  std::vector<std::pair<std::string, NSPoint>> refused;
  const NSRect& first = tabs[0];
  const NSRect& second = tabs[1];
  float row = midY(first);
  for (float x = NSMinX(first) + 2; x < NSMinX(second); x += 24) {
    refused.emplace_back("first tab", NSPoint{x, row});
  }
  refused.emplace_back("second tab", NSPoint{midX(second), row});
  refused.emplace_back("second tab's right", NSPoint{NSMaxX(second) + 30, row});
  for (float x = NSMinX(bars[0]) + 10; x < NSMaxX(bars[0]); x += 60) {
    refused.emplace_back("status bar", NSPoint{x, midY(bars[0])});
  }
  expectAt(refused, true, false);
  const NSRect& text = texts[0];
  expectAt({{"text", NSPoint{midX(text), midY(text)}},
            {"text's upper left", NSPoint{NSMinX(text) + 10, NSMinY(text) + 10}}},
           false, false);
}

// gedit's header bar under a window manager (openbox): GTK 3 draws the title bar itself, inside
// the window's own border, and a secondary press that reaches a button there opens the window
// menu (Restore, Move, Resize...) in place of the button's click. Every button in the bar, the
// menu buttons (toggle buttons) among them, is refused; the text is not.
TEST_F(HitTestTest, GeditsHeaderBarButtonsUnderAWindowManagerAreRefused) {
  if (system("command -v gedit > /dev/null") != 0) GTEST_SKIP() << "gedit is not installed";
  if (system("command -v openbox > /dev/null") != 0) GTEST_SKIP() << "no openbox";
  ChildProcess::Options m;
  m.argv = {"openbox", "--sm-disable"};
  m.environment = desktop_->a11y.environment();
  ChildProcess manager(m);
  ASSERT_TRUE(eventually([&] { return windows_.windowManagerRunning(); }));
  auto gedit = startGedit("pellum-gedit-bar-home", {"one.txt"});
  AtspiAccessible* app = nullptr;
  ASSERT_TRUE(eventuallyTurningGLib(
      [&] { return (app = applicationOfProcess(gedit->process->pid())) != nullptr; }, 30));
  // gedit 43's bar: the menu beside Open and the main menu are toggle buttons; Open, New, Save
  // and the window's own three are push buttons.
  std::vector<NSRect> toggles, pushes, texts;
  ASSERT_TRUE(eventuallyTurningGLib(
      [&] {
        toggles.clear();
        pushes.clear();
        texts.clear();
        framesOf(app, ATSPI_ROLE_TOGGLE_BUTTON, &toggles);
        framesOf(app, ATSPI_ROLE_PUSH_BUTTON, &pushes);
        framesOf(app, ATSPI_ROLE_TEXT, &texts);
        return toggles.size() >= 2 && pushes.size() >= 6 && !texts.empty();
      },
      20));
  g_object_unref(app);
  std::vector<std::pair<std::string, NSPoint>> buttons;
  for (const NSRect& r : toggles) buttons.emplace_back("menu button", NSPoint{midX(r), midY(r)});
  for (const NSRect& r : pushes) buttons.emplace_back("push button", NSPoint{midX(r), midY(r)});
  expectAt(buttons, true, false);
  expectAt({{"text", NSPoint{midX(texts[0]), midY(texts[0])}}}, false, false);
}

// A combo box with a text entry is a text field with a list: a press on its text is not refused,
// and the lineage names it a combo box, not a pop-up button. Its button and a plain combo box are
// refused.
class ComboBoxTest : public HitTestTest, public ::testing::WithParamInterface<ClientToolkit> {};

TEST_P(ComboBoxTest, TheTextOfAnEditableComboBoxIsATextFieldAndAPlainOneIsRefused) {
  if (!GetParam().built()) GTEST_SKIP() << GetParam().notBuilt();
  auto client = start(GetParam().program, {"--layout", "combos", "--class", "PellumComboClient",
                                           "--position", "200", "150"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(reachable(*client, "editcombo"));
  std::optional<Found> text = at(centreOf(client->geometry("editcombo")));
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->refused) << text->lineage;
  EXPECT_TRUE(text->last.starts_with("<AXTextField")) << text->lineage;
  EXPECT_NE(text->lineage.find("<AXComboBox"), std::string::npos) << text->lineage;
  // Its button, just right of the text, opens its list: refused.
  const Rect entry = client->geometry("editcombo");
  std::optional<Found> button = at(
      NSPoint{static_cast<float>(entry.x + entry.width + 8), static_cast<float>(entry.centerY())});
  ASSERT_TRUE(button.has_value());
  EXPECT_TRUE(button->refused) << button->lineage;
  std::optional<Found> plain = at(centreOf(client->geometry("combo")));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->refused) << plain->lineage;
}

INSTANTIATE_TEST_SUITE_P(Toolkits, ComboBoxTest, ::testing::ValuesIn(kClientToolkits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellum::test
