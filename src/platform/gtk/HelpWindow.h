#pragma once

#include <string>

namespace pellum::gtk {

// Shows an XHTML help document in a window of our own, for a desktop where no application
// opens HTML: headings, paragraphs, lists, code and strong text, in a read-only text view that
// assistive programs read like any other text. Only well-formed documents are shown, such as the
// help that the build makes; answers whether the window was shown.
bool showHelpWindow(const std::string& path);

}  // namespace pellum::gtk
