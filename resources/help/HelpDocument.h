#pragma once

#include <string>

namespace pellum::help {

// The help document that the preferences window opens, made from the user guide's Markdown so
// that the two never disagree. The Markdown is CommonMark, read by cmark. A section whose heading
// comes right after the line "<!-- not in the help -->" is left out, up to the next heading of
// its level or above; other comments are dropped, and other HTML is shown as written. Links to
// other Markdown files of the guide keep only their text, as the help stands alone, and lists
// are tight (their items hold no paragraphs), as the help window lays them out. The result is
// XHTML: well-formed XML with the five predefined entities only, so that a plain XML reader
// can show it too. It carries no XML namespace: desktops know it as text/html, which every
// browser opens, and not as XHTML.
std::string htmlFromMarkdown(const std::string& markdown);

}  // namespace pellum::help
