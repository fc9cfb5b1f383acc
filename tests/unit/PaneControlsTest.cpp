/*
 * Drives the simulated controls, sheets, script object and pane host directly, with small
 * hand-made bundles where a bundle is needed. The fixture hands out controls that share one
 * target, which stores the sender of each "clicked:" action. A control test can therefore check
 * two things after a click: the state that was left, and whether an action went out. The script
 * and host tests judge by returned values and error texts instead, and the script test also by the
 * simulated desktop's output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/ClassBuilder.h"
#include "framework/NSAppleScript.h"
#include "framework/NSApplication.h"
#include "framework/NSButton.h"
#include "framework/NSMatrix.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSPreferencePane.h"
#include "framework/NSProgressIndicator.h"
#include "framework/NSTableView.h"
#include "framework/NSView.h"
#include "framework/NSWindow.h"
#include "framework/PreferencesHost.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;

// A target that keeps the senders of its actions.
class Recorder : public NSObject {
 public:
  // Senders are kept as bare pointers in order of arrival, so a comparison checks identity, number
  // and order of the sends at once.
  void clicked(NSObject* sender) { senders.push_back(sender); }
  std::vector<NSObject*> senders;
};

class PaneControlsTest : public test::SimTest {
 protected:
  // gtest builds a new fixture for each test, so every test starts with an empty recorder. The
  // class names are registered because the host test names them in Info.plist files; the recorder
  // serves there as a known class that is not a pane.
  PaneControlsTest() {
    ClassBuilder<Recorder>("PaneControlsTestRecorder", "NSObject")
        .action("clicked:", &Recorder::clicked);
    NSPreferencePane::registerClass();
    recorder = std::make_shared<Recorder>();
  }
  // The control gets a bare pointer to the recorder, and the fixture's own shared pointer keeps
  // that target alive for the whole test.
  template <class C>
  std::shared_ptr<C> control() {
    auto c = std::make_shared<C>();
    c->setTarget(recorder.get());
    c->setAction("clicked:");
    return c;
  }
  std::shared_ptr<Recorder> recorder;
};

// Each row gives a state, one click and the state after it. A push-on-push-off button goes from 0
// to 1 and a switch from 1 to 0, while a radio button at 1 stays at 1 yet still sends. A disabled
// switch neither changes nor sends.
TEST_F(PaneControlsTest, AButtonsClickDependsOnItsKindAndWhetherItTakesInput) {
  struct Case {
    NSButtonType type;
    int before;
    bool enabled;
    int after;
    bool sent;
  };
  const Case cases[] = {
      {NSButtonType::momentaryPushIn, 0, true, 0, true},
      {NSButtonType::pushOnPushOff, 0, true, 1, true},
      {NSButtonType::switchButton, 1, true, 0, true},
      {NSButtonType::radioButton, 1, true, 1, true},
      {NSButtonType::switchButton, 0, false, 0, false},
  };
  for (const Case& c : cases) {
    auto b = control<NSButton>();
    b->setButtonType(c.type);
    b->setState(c.before);
    b->setEnabled(c.enabled);
    // The recorder outlives the loop's buttons, so without this the sends of earlier rows would
    // spoil the comparison with one sender or none.
    recorder->senders.clear();
    b->performClick(nullptr);
    EXPECT_EQ(b->state(), c.after) << static_cast<int>(c.type);
    EXPECT_EQ(b->objectValue(), PlistValue(c.after));
    EXPECT_EQ(recorder->senders,
              c.sent ? std::vector<NSObject*>{b.get()} : std::vector<NSObject*>{});
  }
}

TEST_F(PaneControlsTest, AMatrixSelectsOneCellAndAPlaceOutsideSelectsNone) {
  auto m = control<NSMatrix>();
  // One row of three columns: the valid columns are 0 to 2, and -1 stands for no selection.
  m->renewRowsColumns(1, 3);
  EXPECT_EQ(m->selectedColumn(), -1);
  EXPECT_TRUE(m->selectCellAtRowColumn(0, 2));
  EXPECT_EQ(m->selectedColumn(), 2);
  // Column 3 is one past the end. The call answers false and also drops the selection of column 2
  // instead of keeping it.
  EXPECT_FALSE(m->selectCellAtRowColumn(0, 3));
  EXPECT_EQ(m->selectedColumn(), -1);
  EXPECT_EQ(m->selectedRow(), -1);
  m->performClickOnCellAtRowColumn(0, 7);
  EXPECT_TRUE(recorder->senders.empty());
  m->setEnabled(false);
  // This cell exists, so only the disabled state can hold the click back. The same click succeeds
  // below once input is on again.
  m->performClickOnCellAtRowColumn(0, 1);
  EXPECT_EQ(m->selectedColumn(), -1);
  m->setEnabled(true);
  m->performClickOnCellAtRowColumn(0, 1);
  EXPECT_EQ(m->selectedColumn(), 1);
  // Three clicks, one send: the one outside the cells and the one while disabled leave no trace
  // here.
  EXPECT_EQ(recorder->senders, std::vector<NSObject*>{m.get()});
}

TEST_F(PaneControlsTest, AListsSelectionFollowsItsTextAndAClickOnNoneTakesItAway) {
  auto list = control<NSTableView>();
  // The rows differ only in case and in a trailing space, so the selection can follow its text
  // only by an exact match. "gedit" moves from row 1 to row 2, although "Gedit" now stands at row
  // 1.
  list->setRows({"Gedit", "gedit", "Gedit "});
  list->selectRow(1);
  // New rows: the selection stays on its text, wherever that went, and goes with it.
  list->setRows({"Opera", "Gedit", "gedit"});
  EXPECT_EQ(list->selectedRow(), 2);
  list->setRows({"Opera", "Gedit"});
  EXPECT_EQ(list->selectedRow(), -1);
  list->selectRow(5);
  EXPECT_EQ(list->selectedRow(), -1);

  list->performClickOnRow(1);
  list->performClickOnRow(2);  // below the last row: nothing
  EXPECT_EQ(list->selectedRow(), 1);
  // A click on -1 means a click on no row: it clears the selection and sends the action, unlike
  // the click on row 2, which keeps row 1 selected.
  list->performClickOnRow(-1);
  EXPECT_EQ(list->selectedRow(), -1);
  list->setEnabled(false);
  list->performClickOnRow(0);
  EXPECT_EQ(list->selectedRow(), -1);
  // The two sends come from the clicks on row 1 and on no row. Selecting or replacing rows from
  // code sends nothing.
  EXPECT_EQ(recorder->senders, (std::vector<NSObject*>{list.get(), list.get()}));
}

TEST_F(PaneControlsTest, ASheetIsModalToItsWindowOneAtATime) {
  auto app = NSApplication::sharedApplication();
  auto window = std::make_shared<NSWindow>();
  auto view = std::make_shared<NSView>();
  window->setContentView(view);
  auto button = control<NSButton>();
  view->addSubview(button);
  auto sheet = std::make_shared<NSWindow>();
  auto sheetView = std::make_shared<NSView>();
  sheet->setContentView(sheetView);
  auto sheetButton = control<NSButton>();
  sheetView->addSubview(sheetButton);
  auto other = std::make_shared<NSWindow>();

  std::vector<std::string> heard;
  auto center = NSNotificationCenter::defaultCenter();
  for (const char* name : {NSWindowWillBeginSheetNotification, NSWindowDidEndSheetNotification}) {
    // The name is captured by value because the loop variable ends with each pass, while the list
    // and the window live on to the end of the test. The suffix tells whether the notification
    // carries the parent window, and not the sheet, as its object.
    center->addObserverSelectorNameObject(
        this,
        [&, name](const NSNotification& n) {
          heard.push_back(std::string(name) +
                          (n.object().get() == window.get() ? " window" : " ?"));
        },
        name, nullptr);
  }

  // The recorder doubles as the modal delegate, so the end of the sheet shows up as one more
  // sender, with the sheet itself as the argument.
  app->beginSheetModalForWindowModalDelegateDidEndSelectorContextInfo(
      sheet.get(), window.get(), recorder.get(), "clicked:", nullptr);
  EXPECT_EQ(window->attachedSheet(), sheet.get());
  EXPECT_EQ(sheet->sheetParent(), window.get());
  EXPECT_TRUE(sheet->isVisible());
  // The button was never disabled. It loses input because its window has a sheet attached, while a
  // button inside the sheet keeps it.
  EXPECT_FALSE(button->acceptsUserInput());
  EXPECT_TRUE(sheetButton->acceptsUserInput());
  button->performClick(nullptr);
  EXPECT_TRUE(recorder->senders.empty());

  // Neither a second sheet on the window nor the same sheet on another window.
  app->beginSheetModalForWindowModalDelegateDidEndSelectorContextInfo(other.get(), window.get(),
                                                                      nullptr, "", nullptr);
  app->beginSheetModalForWindowModalDelegateDidEndSelectorContextInfo(sheet.get(), other.get(),
                                                                      nullptr, "", nullptr);
  // Both refused calls must leave the first pairing as it was, and must not bring the other window
  // on screen.
  EXPECT_EQ(window->attachedSheet(), sheet.get());
  EXPECT_EQ(other->attachedSheet(), nullptr);
  EXPECT_FALSE(other->isVisible());

  // Ending and hiding are two steps: endSheet breaks the link and calls the delegate, and orderOut
  // takes the sheet off the screen.
  app->endSheet(sheet.get());
  EXPECT_EQ(window->attachedSheet(), nullptr);
  EXPECT_EQ(sheet->sheetParent(), nullptr);
  EXPECT_TRUE(sheet->isVisible());                                    // until it is ordered out
  EXPECT_EQ(recorder->senders, std::vector<NSObject*>{sheet.get()});  // the end selector
  app->endSheet(sheet.get());                                         // not shown: nothing
  sheet->orderOut(nullptr);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_TRUE(button->acceptsUserInput());
  // One begin and one end: the refused sheets and the second endSheet post nothing.
  EXPECT_EQ(heard, (std::vector<std::string>{"NSWindowWillBeginSheetNotification window",
                                             "NSWindowDidEndSheetNotification window"}));
}

// The spinner is shown when it is turning or when it may be displayed while stopped. Turning the
// second off hides an idle spinner at once, without a stop call.
TEST_F(PaneControlsTest, ASpinnerShowsWhileItTurnsAndWhenStoppedOnlyIfAskedTo) {
  NSProgressIndicator spinner;
  EXPECT_TRUE(spinner.isShown());
  spinner.setDisplayedWhenStopped(false);
  EXPECT_FALSE(spinner.isShown());
  spinner.startAnimation(nullptr);
  EXPECT_TRUE(spinner.isAnimating() && spinner.isShown());
  spinner.stopAnimation(nullptr);
  EXPECT_FALSE(spinner.isShown());
}

TEST_F(PaneControlsTest, OnlyTheAccessibilitySettingsScriptRuns) {
  PlistValue::Dictionary error;
  EXPECT_TRUE(
      NSAppleScript(NSAppleScript::accessibilitySettingsSource()).executeAndReturnError(&error));
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(outputTexts(), std::vector<std::string>{"script accessibility-settings"});
  // Drops the line of the script that ran, so that the last check speaks only for the refused
  // ones.
  desktop.clearOutput();
  // The third source is the accepted text with one line added, so a match on the beginning alone
  // would not be enough to refuse it.
  for (const std::string& source :
       {std::string("tell application \"Finder\" to quit\n"), std::string(),
        NSAppleScript::accessibilitySettingsSource() + "beep\n"}) {
    // Entries from the previous round would otherwise satisfy the lookups below.
    error.clear();
    EXPECT_FALSE(NSAppleScript(source).executeAndReturnError(&error)) << source;
    EXPECT_EQ(error.at(NSAppleScriptErrorNumber), PlistValue(-1708));
    EXPECT_TRUE(error.at(NSAppleScriptErrorMessage).asString());
  }
  // The error dictionary is optional: with null the refusal shows only in the result.
  EXPECT_FALSE(NSAppleScript("x").executeAndReturnError(nullptr));
  EXPECT_TRUE(outputTexts().empty());
}

TEST_F(PaneControlsTest, AHostRefusesABundleThatIsNoPane) {
  fs::path root = fs::path(storeFolder).parent_path();
  // Builds a bundle folder and answers its path. Empty text leaves that file out altogether, which
  // is how the rows below get a bundle without an Info.plist or without an interface file.
  auto bundle = [&](const std::string& name, const std::string& info, const std::string& nib) {
    fs::path b = root / (name + ".prefPane");
    fs::create_directories(b / "Contents/Resources");
    if (!info.empty()) std::ofstream(b / "Contents/Info.plist") << info;
    if (!nib.empty()) std::ofstream(b / "Contents/Resources/Main.interface") << nib;
    return b.string();
  };
  auto info = [](const std::string& principal, bool withNib) {
    return "<plist version=\"1.0\"><dict><key>NSPrincipalClass</key><string>" + principal +
           "</string>" + (withNib ? "<key>NSMainNibFile</key><string>Main</string>" : "") +
           "</dict></plist>";
  };
  // A small interface that is enough for a pane: a window, a view inside it, and the owner's
  // window outlet connected to that window.
  const std::string viewNib =
      "<plist version=\"1.0\"><dict><key>objects</key><array>"
      "<dict><key>id</key><string>w</string><key>class</key><string>NSWindow</string></dict>"
      "<dict><key>id</key><string>v</string><key>class</key><string>NSView</string>"
      "<key>superview</key><string>w</string></dict></array><key>connections</key><array>"
      "<dict><key>source</key><string>owner</string><key>outlet</key><string>window</string>"
      "<key>destination</key><string>w</string></dict></array></dict></plist>";
  struct Case {
    std::string path;
    std::string error;  // empty: it loads
  };
  // Each row gets one step further than the one before it: the folder exists, a class is named,
  // the class is known, it is a pane, an interface file is present, and finally that file holds a
  // window with a view.
  const Case cases[] = {
      {root.string() + "/Missing.prefPane", "no such bundle"},
      {bundle("NoInfo", "", ""), "no NSPrincipalClass in its Info.plist"},
      {bundle("Unknown", info("NoSuchPane", true), viewNib), "unknown class \"NoSuchPane\""},
      {bundle("NotAPane", info("PaneControlsTestRecorder", true), viewNib),
       "\"PaneControlsTestRecorder\" is not a preference pane"},
      {bundle("NoNib", info("NSPreferencePane", false), ""), "the pane's main view did not load"},
      {bundle("NoWindow", info("NSPreferencePane", true),
              "<plist version=\"1.0\"><dict><key>"
              "objects</key><array/></dict></plist>"),
       "the pane's main view did not load"},
      {bundle("Good", info("NSPreferencePane", true), viewNib), ""},
  };
  for (const Case& c : cases) {
    std::string error;
    auto host = PreferencesHost::hostPaneAtPath(c.path, &error);
    if (c.error.empty()) {
      ASSERT_TRUE(host) << error;
      // The view and the window must agree in both directions: the pane's main view is the
      // window's content, and the view names that window as its own.
      EXPECT_EQ(host->window()->contentView().get(), host->pane()->mainView());
      EXPECT_EQ(host->pane()->mainView()->window(), host->window());
    } else {
      EXPECT_FALSE(host) << c.path;
      // The message starts with the path that was passed in, then gives the reason.
      EXPECT_EQ(error, c.path + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace pellum
