#pragma once

#include <stdexcept>
#include <string>

#include "shared/SettingsDomain.h"

namespace pellum::settings {

// The parts of the documents that come from the settings table, so that the documents and the
// programs cannot disagree about a key, a default or a range.

// A range as the documents write it: "0.1 to 60", or its few values for a range of whole steps
// ("0, 1 or 2").
std::string rangeText(const Range& range);
// The same, with the step when it is not a whole one: "0.5 to 5 in steps of 0.1".
std::string steppedRangeText(const Range& range);

// The table of the domain's keys in docs/settings.md, in Markdown, ending with a line break.
std::string markdownTable();

// The agent's settings as the manual page of Pellum_bg lists them: one roff tagged paragraph
// each, ending with a line break.
std::string manPageList();

// A manual page's text with its fields filled in: @PROJECT_VERSION@; @SETTINGS@, on a line of
// its own, for manPageList(); and @KEY.default@, @KEY.accepted@ and @KEY.offered@ for a setting's
// default and ranges (rangeText). A field that is none of these, or a setting without that
// value, throws FieldError: a misspelt field fails the build rather than reaching a reader.
struct FieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::string fillManPage(const std::string& text, const std::string& version);

}  // namespace pellum::settings
