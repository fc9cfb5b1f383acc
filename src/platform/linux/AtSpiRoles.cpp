/*
 * Sorts AT-SPI roles into a smaller set of fixed role names, with one switch for the whole
 * mapping. Many roles share a name, so a name cannot be turned back into its role. A caller can
 * ask atspiRoleIsText first, look up the multi-line state only when the answer is true, and then
 * pass it to axRoleForAtspiRole. Neither function keeps state or calls into AT-SPI, so they can be
 * called in any order and from any thread.
 */
#include "platform/linux/AtSpiRoles.h"

namespace pellum::lnx {

// These three roles must stay the same as the cases below that read multiLine. A role added there
// but not here would be named from whatever value a caller passes after skipping the lookup. Edit
// bars, terminals and text documents answer false although they hold text, because their names are
// fixed.
bool atspiRoleIsText(AtspiRole role) {
  return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT;
}

// The result points to a string literal: it is never null, must not be freed and stays valid for
// the whole run. Compare it by content, since equal names need not share an address.
const char* axRoleForAtspiRole(AtspiRole role, bool multiLine) {
  switch (role) {
    // Controls that a press and hold belongs to: each name contains an excluded one.
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:  // a toggle is a button to the user
    case ATSPI_ROLE_COLUMN_HEADER:  // column headers are buttons: they sort, and drag to reorder
    case ATSPI_ROLE_ROW_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
      return "AXButton";
    // This name contains "AXMenu" but not "AXButton", so a substring test for plain buttons does
    // not find it.
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "AXMenuButton";
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
    // A tab is named as one choice out of several; the strip that holds the tabs becomes
    // "AXTabGroup" further down.
    case ATSPI_ROLE_PAGE_TAB:
      return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXPopUpButton";
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_DIAL:  // a round slider
      return "AXSlider";
    case ATSPI_ROLE_SCROLL_BAR:
      return "AXScrollBar";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return "AXMenu";
    case ATSPI_ROLE_MENU_BAR:
      return "AXMenuBar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "AXMenuItem";

    // Places where a secondary click is wanted.
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
      return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_EDITBAR:
      return "AXTextField";
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
      return "AXTextArea";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_HTML_CONTAINER:
      return "AXWebArea";
    case ATSPI_ROLE_AUTOCOMPLETE:  // a text field with suggestions, not a pop-up button
      return "AXComboBox";

    // Windows and containers.
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER:
    case ATSPI_ROLE_INPUT_METHOD_WINDOW:
      return "AXWindow";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    case ATSPI_ROLE_SCROLL_PANE:
      return "AXScrollArea";
    case ATSPI_ROLE_SPLIT_PANE:
      return "AXSplitGroup";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "AXTabGroup";
    case ATSPI_ROLE_TOOL_BAR:
      return "AXToolbar";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "AXList";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return "AXOutline";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      return "AXTable";
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM:
    case ATSPI_ROLE_TABLE_ROW:
      return "AXRow";
    case ATSPI_ROLE_TABLE_CELL:
      return "AXCell";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "AXIncrementor";
    // Listed one by one, although they share a plain name, so that a known container can be told
    // from the "AXUnknown" of the default.
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_CANVAS:
    case ATSPI_ROLE_DRAWING_AREA:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_DESKTOP_FRAME:
    case ATSPI_ROLE_DIRECTORY_PANE:
    // Document frames and presentations are plain groups, while text, e-mail, web and spreadsheet
    // documents have closer names above.
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_EMBEDDED:
    case ATSPI_ROLE_CALENDAR:
    case ATSPI_ROLE_DATE_EDITOR:
    case ATSPI_ROLE_INFO_BAR:
    case ATSPI_ROLE_NOTIFICATION:
    case ATSPI_ROLE_TITLE_BAR:
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_FOOTER:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_PAGE:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_COMMENT:
    case ATSPI_ROLE_DEFINITION:
    case ATSPI_ROLE_DESCRIPTION_LIST:
    case ATSPI_ROLE_FOOTNOTE:
    case ATSPI_ROLE_LOG:
    case ATSPI_ROLE_MARQUEE:
    case ATSPI_ROLE_TIMER:
    case ATSPI_ROLE_MATH:
    case ATSPI_ROLE_CHART:
    case ATSPI_ROLE_AUDIO:
    case ATSPI_ROLE_VIDEO:
    case ATSPI_ROLE_CONTENT_DELETION:
    case ATSPI_ROLE_CONTENT_INSERTION:
    case ATSPI_ROLE_MARK:
    case ATSPI_ROLE_SUGGESTION:
      return "AXGroup";

    // Things that are only looked at.
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_DESKTOP_ICON:
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_IMAGE_MAP:
    case ATSPI_ROLE_ANIMATION:
    case ATSPI_ROLE_ARROW:
      return "AXImage";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_DESCRIPTION_TERM:
    case ATSPI_ROLE_DESCRIPTION_VALUE:
    case ATSPI_ROLE_MATH_FRACTION:
    case ATSPI_ROLE_MATH_ROOT:
    case ATSPI_ROLE_SUBSCRIPT:
    case ATSPI_ROLE_SUPERSCRIPT:
      return "AXStaticText";
    case ATSPI_ROLE_HEADING:
      return "AXHeading";
    case ATSPI_ROLE_LINK:
      return "AXLink";
    case ATSPI_ROLE_PROGRESS_BAR:
      return "AXProgressIndicator";
    case ATSPI_ROLE_LEVEL_BAR:
    case ATSPI_ROLE_RATING:
      return "AXLevelIndicator";
    case ATSPI_ROLE_RULER:
      return "AXRuler";
    case ATSPI_ROLE_TOOL_TIP:
      return "AXHelpTag";

    // Because of this case, the compiler's usual switch warning stays quiet about a role without a
    // case of its own, so new roles must be looked for by hand when the AT-SPI headers change.
    default:  // invalid, unknown, extended, redundant, separators and roles added later
      return "AXUnknown";
  }
}

}  // namespace pellum::lnx
