/*
 * Checks how the inspector turns accessibility elements into text, lineages and rectangles, using
 * a simulated tree instead of real applications. A test declares elements by id, role, title,
 * parent, position and size, moves the simulated pointer where the element under the mouse
 * matters, and compares the answers with exact strings or rectangles. An element is only a
 * reference into the tree, so declaring a parent later or switching access off changes what a
 * reference already held will answer. The decision whether a press may click is tested as a
 * substring match of role names against the short descriptions of an element and its ancestors.
 */
#include "agent/inspection/AccessibilityInfoInspector.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "framework/AXError.h"
#include "framework/AXUIElement.h"
#include "framework/AXValue.h"
#include "framework/CFArray.h"
#include "framework/CFString.h"
#include "framework/CFType.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

using Inspector = AccessibilityInfoInspector;
using Strings = std::vector<std::string>;
using std::nullopt;

// The role names under which a press never clicks.
const Strings kNoClickRoles = {"AXMenu",     "AXButton",      "AXPopUpButton",
                               "AXSlider",   "AXDockItem",    "AXScrollBar",
                               "AXCheckBox", "AXRadioButton", "AXGrowArea"};

// The fixture keeps no state of its own. Everything declared lives in the desktop's tree, so a
// test can call declareEditor and then hang further elements under the same ids.
class AccessibilityInfoInspectorTest : public test::SimTest {
 protected:
  sim::AccessibilityTree& tree() { return desktop.accessibility(); }
  // A declared element, as the accessibility calls hand it out.
  AXUIElementRef element(const std::string& id) {
    // An id that was never declared fails the test and prints the id, but the test runs on. ASSERT
    // cannot be used here because it returns without a value, and this function must return one.
    auto handle = tree().handleFor(id);
    EXPECT_NE(handle, nullptr) << id;
    return std::make_shared<AXUIElement>(handle);
  }
  std::string shortDescription(const std::string& id) {
    // The "(none)" text keeps a missing description apart from an empty one and lets tests compare
    // plain strings.
    return Inspector::descriptionOfValueBeingVerbose(element(id), false).value_or("(none)");
  }
  void pointAt(int h, int v) {
    // Point takes the vertical coordinate first, so pointAt(20, 45) becomes v = 45, h = 20. Both
    // are narrowed to 16 bits, so coordinates must lie between -32768 and 32767.
    desktop.movePointer(Point{static_cast<int16_t>(v), static_cast<int16_t>(h)});
  }
  // An editor window with a menu and a few controls:
  //   app > window > { menu > item > label, scroll (untitled) > text, list (titled) > row,
  //                    ok button, popup, radio }
  void declareEditor() {
    // Parents come before their children because a hit test returns the last declared element that
    // contains the point. At (20, 45) the application, window, menu, item and label all contain
    // it, and the label wins because it was declared after the others.
    tree().declare("app", "AXApplication", "Editor", nullopt, NSPoint{0, 0}, NSSize{800, 600});
    tree().declare("window", "AXWindow", "Doc", "app", NSPoint{0, 22}, NSSize{800, 578});
    tree().declare("menu", "AXMenu", nullopt, "window", NSPoint{10, 30}, NSSize{100, 200});
    tree().declare("item", "AXMenuItem", "Copy", "menu", NSPoint{10, 40}, NSSize{100, 20});
    tree().declare("label", "AXStaticText", "Copy", "item", NSPoint{12, 42}, NSSize{40, 16});
    tree().declare("scroll", "AXScrollArea", nullopt, "window", NSPoint{200, 100},
                   NSSize{400, 300});
    // The text is 900 high inside an area only 300 high, so a test can tell from the result which
    // of the two was measured.
    tree().declare("text", "AXTextArea", nullopt, "scroll", NSPoint{200, 100}, NSSize{380, 900});
    tree().declare("list", "AXScrollArea", "Files", "window", NSPoint{620, 100}, NSSize{150, 300});
    tree().declare("row", "AXRow", "a.txt", "list", NSPoint{620, 100}, NSSize{150, 20});
    tree().declare("ok", "AXButton", "OK", "window", NSPoint{700, 550}, NSSize{80, 30});
    tree().declare("popup", "AXPopUpButton", "Size", "window", NSPoint{600, 550}, NSSize{80, 30});
    tree().declare("radio", "AXRadioButton", "Small", "window", NSPoint{500, 550}, NSSize{80, 30});
  }
};

// The payload pointer carries no type, so the compiler cannot catch a mismatch: the caller must
// pass the struct that the type constant names.
AXValueRef value(AXValueType type, const void* payload) {
  return AXValueCreate(type, payload);
}

// Verbose and terse texts differ only for points, sizes, rectangles and ranges, where verbose puts
// a tag around the same numbers. Arrays, strings and unrecognised values read alike in both forms,
// and null has no description at all.
TEST_F(AccessibilityInfoInspectorTest, DescribesValues) {
  const CGPoint point{1.5f, -2};
  const CGSize size{100, 0.1f};
  // The x value has seven digits, one more than %g keeps, so it is expected as 1.23457e+06: large
  // coordinates are rounded in the text.
  const CGRect rect{{1234567, 2}, {3, 4}};
  // This length does not fit in 32 bits, whose signed limit is 2147483647, so the case fails if a
  // range is ever printed through an int.
  const CFRange range{7, 1234567890123L};
  const CFRange negative{-1, 0};
  const AXError error = kAXErrorFailure;
  struct Case {
    id value;
    std::optional<std::string> verbose, terse;
  };
  const Case cases[] = {
      {value(kAXValueCGPointType, &point), "<AXPointValue x=1.5 y=-2>", "x=1.5 y=-2"},
      // Floats are widened before printing: 0.1f still prints as 0.1 under %g.
      {value(kAXValueCGSizeType, &size), "<AXSizeValue w=100 h=0.1>", "w=100 h=0.1"},
      {value(kAXValueCGRectType, &rect), "<AXRectValue  x=1.23457e+06 y=2 w=3 h=4>",
       "x=1.23457e+06 y=2 w=3 h=4"},
      {value(kAXValueCFRangeType, &range), "<AXRangeValue pos=7 len=1234567890123>",
       "pos=7 len=1234567890123"},
      {value(kAXValueCFRangeType, &negative), "<AXRangeValue pos=-1 len=0>", "pos=-1 len=0"},
      {value(kAXValueAXErrorType, &error), "AXValue???", "AXValue???"},
      {value(static_cast<AXValueType>(42), nullptr), "AXValue???", "AXValue???"},
      {std::make_shared<CFArray>(
           std::vector<id>{nullptr, std::make_shared<CFString>("x"), std::make_shared<NSObject>()}),
       "<array of size 3>", "<array of size 3>"},
      {std::make_shared<CFArray>(std::vector<id>{}), "<array of size 0>", "<array of size 0>"},
      {std::make_shared<CFString>("plain text"), "plain text", "plain text"},
      {nullptr, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose.value_or("(none)"));
    EXPECT_EQ(Inspector::descriptionOfValueBeingVerbose(c.value, true), c.verbose);
    EXPECT_EQ(Inspector::descriptionOfValueBeingVerbose(c.value, false), c.terse);
  }
  // What is not an accessibility value has no value description.
  EXPECT_EQ(
      Inspector::stringDescriptionOfAXValueBeingVerbose(std::make_shared<CFString>("x"), true),
      "AXValue???");
  // Called directly, this function gives null the placeholder text, while the general description
  // in the table above returns no value for null.
  EXPECT_EQ(Inspector::stringDescriptionOfAXValueBeingVerbose(nullptr, false), "AXValue???");
}

// German number formatting uses a decimal comma, so a description that followed the locale would
// read "x=1,5 y=2,25" here.
TEST_F(AccessibilityInfoInspectorTest, ValueNumbersIgnoreTheLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because the buffer that setlocale returns may be overwritten by the next
  // call to it.
  std::string saved = previous != nullptr ? previous : "C";
  // A setlocale call that fails leaves the locale as it was, so the test can be skipped here
  // without restoring anything.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  const CGPoint point{1.5f, 2.25f};
  std::string text = Inspector::stringDescriptionOfAXValueBeingVerbose(
      AXValueCreate(kAXValueCGPointType, &point), false);
  // The locale belongs to the whole process, so it is put back before the check and later tests do
  // not inherit it.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, "x=1.5 y=2.25");
}

TEST_F(AccessibilityInfoInspectorTest, DescribesElements) {
  tree().declare("titled", "AXButton", "OK");
  tree().declare("untitled", "AXButton");
  // An empty title is not the same as no title: it keeps the colon and the space, giving
  // "<AXButton: >" instead of "<AXButton>".
  tree().declare("empty", "AXButton", "");
  // The title contains a role name on purpose. If an element without a role were still described
  // by its title, the "AXButton" lineage check below would wrongly match.
  tree().declare("roleless", nullopt, "AXButton-like");
  EXPECT_EQ(shortDescription("titled"), "<AXButton: OK>");
  EXPECT_EQ(shortDescription("untitled"), "<AXButton>");
  EXPECT_EQ(shortDescription("empty"), "<AXButton: >");
  // Without a readable role an element is described as any object is.
  EXPECT_EQ(shortDescription("roleless"), "<AXUIElement roleless>");
  // The verbose flag makes no difference to an element: it gets the same text as in the short
  // form.
  EXPECT_EQ(Inspector::descriptionOfValueBeingVerbose(element("titled"), true), "<AXButton: OK>");
  EXPECT_EQ(Inspector::descriptionOfValueBeingVerbose(AXUIElementCreateSystemWide(), false),
            "<AXUIElement system-wide>");

  // Such an element matches a role only through its own text.
  EXPECT_FALSE(
      Inspector::lineageOfElementIncludesStringFromArray(element("roleless"), {"AXButton"}));
  EXPECT_TRUE(
      Inspector::lineageOfElementIncludesStringFromArray(element("roleless"), {"roleless"}));
}

// An attribute that an element lacks reads as null, and so does a parent link that leads nowhere.
// A lineage therefore ends quietly at the last element that could be read.
TEST_F(AccessibilityInfoInspectorTest, ReadsOnlyAttributesThatExist) {
  tree().declare("orphan", "AXGroup", nullopt, "nobody");
  auto role = Inspector::valueOfExistingAttributeOfUIElement("AXRole", element("orphan"));
  ASSERT_EQ(CFGetTypeID(role), CFStringGetTypeID());
  EXPECT_EQ(role->description(), "AXGroup");
  EXPECT_EQ(Inspector::valueOfExistingAttributeOfUIElement("AXTitle", element("orphan")), nullptr);
  EXPECT_EQ(Inspector::valueOfExistingAttributeOfUIElement("AXSize", element("orphan")), nullptr);
  // A parent that names no element is listed but cannot be read: the element is its own top.
  EXPECT_EQ(Inspector::valueOfExistingAttributeOfUIElement("AXParent", element("orphan")), nullptr);
  EXPECT_EQ(Inspector::lineageOfUIElement(element("orphan")), Strings{"<AXGroup>"});
  // Declaring the parent later links it; an old reference sees the new tree.
  auto orphan = element("orphan");
  // The reference was taken before this declaration, and its lineage still gains the window,
  // because parents are looked up on each reading and not stored in the reference.
  tree().declare("nobody", "AXWindow", "Late");
  EXPECT_EQ(Inspector::lineageOfUIElement(orphan), (Strings{"<AXWindow: Late>", "<AXGroup>"}));
}

TEST_F(AccessibilityInfoInspectorTest, LineageRunsFromTheTopDown) {
  declareEditor();
  const Strings expected = {"<AXApplication: Editor>", "<AXWindow: Doc>", "<AXMenu>",
                            "<AXMenuItem: Copy>", "<AXStaticText: Copy>"};
  EXPECT_EQ(Inspector::lineageOfUIElement(element("label")), expected);
  EXPECT_EQ(Inspector::lineageOfUIElement(element("app")), Strings{"<AXApplication: Editor>"});
  // No element gives an empty lineage, not a list with one blank entry.
  EXPECT_EQ(Inspector::lineageOfUIElement(nullptr), Strings{});
  // Each level is indented by one more space than its parent, starting from none, and each line
  // ends with a newline, including the last.
  EXPECT_EQ(Inspector::lineageDescriptionOfUIElement(element("item")),
            "<AXApplication: Editor>\n <AXWindow: Doc>\n  <AXMenu>\n   <AXMenuItem: Copy>\n");

  // The application is found by climbing from the element to its top. Starting at the top itself,
  // as in the next check, returns that same element.
  EXPECT_EQ(shortDescription("app"),
            Inspector::descriptionOfValueBeingVerbose(
                Inspector::applicationElementForUIElement(element("label")), false));
  EXPECT_EQ(Inspector::descriptionOfValueBeingVerbose(
                Inspector::applicationElementForUIElement(element("app")), false),
            "<AXApplication: Editor>");

  // This takes a reference instead of an id because the ancestors come from the inspector. A null
  // result shows up as "(none)" in a failure message.
  auto described = [&](const AXUIElementRef& e) {
    return Inspector::descriptionOfValueBeingVerbose(e, false).value_or("(none)");
  };
  auto label = element("label");
  EXPECT_EQ(described(Inspector::ancestorOfElementWithShortDescription(label, "AXWindow")),
            "<AXWindow: Doc>");
  // The nearest match wins, the element itself first: "<AXMenuItem" contains "AXMenu".
  EXPECT_EQ(described(Inspector::ancestorOfElementWithShortDescription(label, "AXMenu")),
            "<AXMenuItem: Copy>");
  EXPECT_EQ(described(Inspector::ancestorOfElementWithShortDescription(label, "Copy")),
            "<AXStaticText: Copy>");
  // Matching is case-sensitive, and a search that runs past the top without a match returns null.
  EXPECT_EQ(Inspector::ancestorOfElementWithShortDescription(label, "axwindow"), nullptr);
}

TEST_F(AccessibilityInfoInspectorTest, LineageMatchesSubstringsOfAnyAncestor) {
  declareEditor();
  // A plain text whose title happens to mention a role, which shows that the match runs over the
  // whole description and not over the role alone.
  tree().declare("note", "AXStaticText", "AXSlider here", "window");
  struct Case {
    const char* id;
    Strings strings;
    bool matches;
  };
  // "AXPopUpButton" and "AXRadioButton" do not contain "AXButton", because other letters follow
  // the "AX". That is why kNoClickRoles has to list each of them. Likewise the text's
  // "AXScrollArea" parent does not match "AXScrollBar", so a press in the text may click.
  const Case cases[] = {
      {"label", {"AXMenu"}, true},  // only an ancestor is a menu
      {"item", {"AXMenu"}, true},   // "AXMenu" is a prefix of "AXMenuItem"
      {"ok", {"AXButton"}, true},
      {"popup", {"AXButton"}, false},
      {"radio", {"AXButton"}, false},
      {"popup", {"AXPopUpButton"}, true},
      {"text", {"AXMenu", "AXButton"}, false},
      {"text", kNoClickRoles, false},
      {"label", kNoClickRoles, true},
      {"radio", kNoClickRoles, true},
      {"note", {"AXSlider"}, true},  // a title counts as much as a role
      {"text", {"AXWindow: Doc"}, true},
      {"text", {"axwindow"}, false},  // case-sensitive
      {"label", {}, false},
      {"label", {""}, false},  // a blank entry matches nothing
  };
  for (const auto& c : cases) {
    // The empty check comes first because calling front() on an empty vector is undefined, and one
    // case passes no strings.
    SCOPED_TRACE(std::string(c.id) + " " + (c.strings.empty() ? "" : c.strings.front()));
    EXPECT_EQ(Inspector::lineageOfElementIncludesStringFromArray(element(c.id), c.strings),
              c.matches);
  }
  EXPECT_FALSE(Inspector::lineageOfElementIncludesStringFromArray(nullptr, {"AXMenu"}));

  // The same through the pointer: the label lies on top of the item, inside the menu.
  pointAt(20, 45);
  EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNoClickRoles));
  pointAt(300, 200);
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNoClickRoles));
  EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray({"AXTextArea"}));
}

TEST_F(AccessibilityInfoInspectorTest, MeasuresTheElementOrItsUntitledScrollArea) {
  declareEditor();
  // These two elements each lack half of a frame. Without both a position and a size the answer is
  // the zero rectangle, not a partly filled one.
  tree().declare("posOnly", "AXImage", nullopt, "window", NSPoint{5, 5});
  tree().declare("sizeOnly", "AXImage", nullopt, "window", nullopt, NSSize{5, 5});
  // A titled area stands between "deep" and the untitled one. A search that gave up at the first
  // titled area would answer with deep's own 10 by 10 frame instead of 400 by 300.
  tree().declare("titledInUntitled", "AXScrollArea", "Inner", "scroll", NSPoint{210, 110},
                 NSSize{50, 50});
  tree().declare("deep", "AXCell", nullopt, "titledInUntitled", NSPoint{215, 115}, NSSize{10, 10});
  struct Case {
    const char* id;
    NSRect rect;
  };
  const Case cases[] = {
      {"ok", NSMakeRect(700, 550, 80, 30)},
      {"text", NSMakeRect(200, 100, 400, 300)},    // inside an untitled scroll area: the area
      {"scroll", NSMakeRect(200, 100, 400, 300)},  // the untitled area itself
      {"row", NSMakeRect(620, 100, 150, 20)},      // a titled area is passed over
      {"deep", NSMakeRect(200, 100, 400, 300)},    // up past a titled area to an untitled one
      {"posOnly", NSZeroRect},
      {"sizeOnly", NSZeroRect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Inspector::rectForAccessibilityElement(element(c.id)), c.rect);
  }
  EXPECT_EQ(Inspector::rectForAccessibilityElement(nullptr), NSZeroRect);

  // The point lies in the window, the list and the row. The row was declared last of the three,
  // and the only scroll area above it has a title, so the row's own frame is returned.
  pointAt(650, 110);
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSMakeRect(620, 100, 150, 20));
  pointAt(-5, 10);  // off every element
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSZeroRect);
  // Each role in this tree contains "AX", so false can only mean that no element was found under
  // the pointer.
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray({"AX"}));
}

TEST_F(AccessibilityInfoInspectorTest, FindsTheLastDeclaredElementUnderThePointer) {
  tree().declare("below", "AXGroup", nullopt, nullopt, NSPoint{0, 0}, NSSize{100, 100});
  tree().declare("above", "AXButton", nullopt, nullopt, NSPoint{50, 50}, NSSize{100, 100});
  // Declared last and placed at (0, 0), this element would win there if position alone counted.
  // The (0, 0) case still finds the group, so an element without a size is not hit.
  tree().declare("sizeless", "AXButton", nullopt, nullopt, NSPoint{0, 0});
  struct Case {
    int h, v;
    const char* found;
  };
  // The group covers 0 to 99 and the button 50 to 149 on both axes. (60, 60) lies in both and goes
  // to the button, (99, 49) is just above the button and goes to the group, and (100, 49) is just
  // outside both.
  const Case cases[] = {
      {10, 10, "<AXGroup>"}, {60, 60, "<AXButton>"}, {50, 50, "<AXButton>"},
      {99, 49, "<AXGroup>"}, {100, 49, nullptr},     {149, 149, "<AXButton>"},
      {150, 60, nullptr},    {0, 0, "<AXGroup>"},    {-1, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + "," + std::to_string(c.v));
    AXUIElementRef found;
    AXError error = AXUIElementCopyElementAtPosition(
        AXUIElementCreateSystemWide(), static_cast<float>(c.h), static_cast<float>(c.v), &found);
    if (c.found == nullptr) {
      EXPECT_EQ(error, kAXErrorNoValue);
      EXPECT_EQ(found, nullptr);
    } else {
      // The test stops here if the call failed, since describing a missing element would only add
      // a second, misleading failure.
      ASSERT_EQ(error, kAXErrorSuccess);
      EXPECT_EQ(Inspector::descriptionOfValueBeingVerbose(found, false), c.found);
    }
  }
  // A redeclaration replaces the element where it stands: "below" stays below.
  tree().declare("below", "AXList", nullopt, nullopt, NSPoint{0, 0}, NSSize{200, 200});
  // The enlarged element now covers 0 to 199, so both contain (60, 60). The button still wins,
  // which shows that redeclaring did not move the other one to the front. At (160, 160) only the
  // enlarged one is left.
  pointAt(60, 60);
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSMakeRect(50, 50, 100, 100));
  pointAt(160, 160);
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSMakeRect(0, 0, 200, 200));

  // Only the system-wide element answers hit tests.
  AXUIElementRef found;
  EXPECT_EQ(AXUIElementCopyElementAtPosition(element("above"), 60, 60, &found),
            kAXErrorIllegalArgument);
  EXPECT_EQ(found, nullptr);
}

TEST_F(AccessibilityInfoInspectorTest, PointerInRectIncludesOnlyTheLowEdges) {
  // The rectangle holds 10 to 39 across and 20 to 59 down: (39, 59) is the last point inside,
  // while (40, 20) and (10, 60) are already out. A rectangle with no width holds nothing, not even
  // its own origin.
  const NSRect rect = NSMakeRect(10, 20, 30, 40);
  struct Case {
    int h, v;
    NSRect rect;
    bool inside;
  };
  const Case cases[] = {
      {10, 20, rect, true},  {39, 59, rect, true},      {25, 40, rect, true},
      {40, 20, rect, false}, {10, 60, rect, false},     {9, 20, rect, false},
      {10, 19, rect, false}, {0, 0, NSZeroRect, false}, {5, 5, NSMakeRect(5, 5, 0, 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + "," + std::to_string(c.v));
    pointAt(c.h, c.v);
    EXPECT_EQ(Inspector::currentMousePositionIsInRect(c.rect), c.inside);
  }
}

TEST_F(AccessibilityInfoInspectorTest, AccessOffGivesTheQuietAnswers) {
  declareEditor();
  // The reference is taken while access is still on, so the checks below show that an element
  // already held goes quiet as well.
  auto item = element("item");
  pointAt(20, 45);
  tree().setEnabled(false);
  EXPECT_FALSE(AXAPIEnabled());
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNoClickRoles));
  EXPECT_FALSE(Inspector::lineageOfElementIncludesStringFromArray(item, kNoClickRoles));
  EXPECT_EQ(Inspector::lineageDescriptionOfUIElement(item), "");
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSZeroRect);
  AXUIElementRef found;
  EXPECT_EQ(AXUIElementCopyElementAtPosition(AXUIElementCreateSystemWide(), 20, 45, &found),
            kAXErrorAPIDisabled);

  // Switching access off did not empty the tree. Once it is back on, the pointer finds the label
  // again, and with no scroll area above it the label's own frame is returned.
  tree().setEnabled(true);
  EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNoClickRoles));
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSMakeRect(12, 42, 40, 16));

  // A process without an accessibility backend counts as having access off.
  process->services().accessibility = nullptr;
  EXPECT_FALSE(AXAPIEnabled());
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSZeroRect);
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray({"AXMenu"}));
}

// A true answer makes the caller refuse to click. When a hit test times out or fails, what lies
// under the pointer is unknown, so the inspector answers as if a forbidden role had matched. A
// definite "nothing there" is an ordinary no.
TEST_F(AccessibilityInfoInspectorTest, AnUnansweredHitTestRefusesAndNothingThereDoesNot) {
  declareEditor();
  // The text matches none of the roles, so each true answer below comes from the hit test's status
  // and not from the element.
  pointAt(300, 200);  // over the text
  using S = AccessibilityService::Status;
  for (S answer : {S::timedOut, S::failure}) {
    tree().setHitTestAnswer(answer);
    EXPECT_TRUE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNoClickRoles));
    EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSZeroRect);
  }
  for (S answer : {S::noValue, S::disabled}) {
    tree().setHitTestAnswer(answer);
    EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNoClickRoles));
  }
  // Clearing the fixed answer lets the tree do real hit tests again.
  tree().setHitTestAnswer(std::nullopt);
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNoClickRoles));
  // Access off is asked first: nothing is refused then, whatever the applications do.
  tree().setHitTestAnswer(S::timedOut);
  tree().setEnabled(false);
  EXPECT_FALSE(Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNoClickRoles));
}

TEST_F(AccessibilityInfoInspectorTest, ParentLoopsEnd) {
  // "a" and "b" are each other's parent and "self" is its own, so a climb without a limit would
  // not end. Only "a" has a frame, which makes it the one element the pointer can find.
  tree().declare("a", "AXGroup", "A", "b", NSPoint{0, 0}, NSSize{10, 10});
  tree().declare("b", "AXGroup", "B", "a");
  tree().declare("self", "AXGroup", "S", "self");
  auto lineage = Inspector::lineageOfUIElement(element("a"));
  // The climb stops after kMaxAncestors steps, and the starting element is counted on top of them.
  // The list runs from the top down, so that element comes last.
  EXPECT_EQ(lineage.size(), size_t{Inspector::kMaxAncestors} + 1);
  EXPECT_EQ(lineage.back(), "<AXGroup: A>");
  EXPECT_FALSE(Inspector::lineageOfElementIncludesStringFromArray(element("self"), {"AXMenu"}));
  // In a loop there is no real top, so the test asks only that some element is returned.
  EXPECT_NE(Inspector::applicationElementForUIElement(element("self")), nullptr);
  EXPECT_EQ(Inspector::ancestorOfElementWithShortDescription(element("a"), "Z"), nullptr);
  pointAt(5, 5);
  EXPECT_EQ(Inspector::rectForElementUnderMouse(), NSMakeRect(0, 0, 10, 10));
}

}  // namespace
}  // namespace pellum
