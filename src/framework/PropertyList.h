#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PlistValue.h"

namespace pellum {

// XML property lists, independent of the process's LC_NUMERIC. libplist reads them (XML and
// binary); our own code writes them, because libplist's writer would change the files: it writes
// a real with more digits than it was set with (a float 0.3 as 0.30000001192092896, where ours
// keeps the shortest decimal that reads back as the same value), adds a DOCTYPE and puts <data>
// on lines of its own, while one element a line, indented by tabs, is what earlier versions
// wrote and what scripts/uninstall reads. Text is escaped here (&, < and >; nothing else needs it
// in element content) rather than by g_markup_escape_text, which takes and returns NUL-ended
// UTF-8: a string may hold a NUL or bytes that are not UTF-8 (a path from an old archive), which
// are written as they are and read back so. Data is base64 by GLib, on one line.
namespace plist {
// The most values a list may hold (dictionary keys count as values, and in a binary list an
// object counts as often as it is referred to). A list of settings holds a few hundred; the
// bound keeps what a parse builds in proportion to what a file of its size can need, whatever
// the file holds: it is counted before anything is built.
inline constexpr uint64_t kMaxPropertyListValues = 65536;
// Parses a whole XML (or binary) property list. On failure returns none and sets error.
// tooBig, when given, tells whether it failed because of kMaxPropertyListValues.
std::optional<PlistValue> parse(std::string_view bytes, std::string* error = nullptr,
                                bool* tooBig = nullptr);
// Reads a file. Answers none and sets error when it is missing, unreadable or malformed.
std::optional<PlistValue> readFile(const std::string& path, std::string* error = nullptr);
// The XML text of a value; none for a value that has no XML form (PlistValue::Type::None).
std::optional<std::string> toXml(const PlistValue& value);
}  // namespace plist

}  // namespace pellum
