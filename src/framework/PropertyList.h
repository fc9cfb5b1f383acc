#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/PlistValue.h"

namespace pellum {

// XML property lists, through libplist, independent of the process's LC_NUMERIC.
namespace plist {
// Parses a whole XML (or binary) property list. On failure returns none and sets error.
std::optional<PlistValue> parse(std::string_view bytes, std::string* error = nullptr);
// Reads a file. Answers none and sets error when it is missing, unreadable or malformed.
std::optional<PlistValue> readFile(const std::string& path, std::string* error = nullptr);
// The XML text of a value; none for a value that has no XML form (PlistValue::Type::None).
std::optional<std::string> toXml(const PlistValue& value);
}  // namespace plist

}  // namespace pellum
