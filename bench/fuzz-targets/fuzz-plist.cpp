// libFuzzer target: bytes from outside read as a property list (a settings file, an
// Info.plist, an interface file), then every conversion of every value in it, and the trip
// back through the XML writer that settings take when they are stored.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "framework/PropertyList.h"
#include "platform/PlistValue.h"

namespace {

using pellum::PlistValue;

void walk(const PlistValue& v) {
  (void)v.type();
  (void)v.doubleValue();
  (void)v.floatValue();
  (void)v.intValue();
  (void)v.longLongValue();
  (void)v.unsignedIntValue();
  (void)v.boolValue();
  (void)v.stringValue();
  (void)v.objectForKey("objects");
  (void)v.objectForKey("");
  if (const auto* array = v.asArray()) {
    for (const auto& item : *array) walk(item);
  }
  if (const auto* dict = v.asDictionary()) {
    for (const auto& [key, item] : *dict) {
      (void)v.objectForKey(key);
      walk(item);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto value = pellum::plist::parse(bytes, &error);
  if (!value) {
    // A failure always says why.
    if (error.empty()) std::abort();
    return 0;
  }
  walk(*value);
  (void)value->description();
  (void)pellum::formatNumber(value->doubleValue());

  // What was read is written back as it is when settings are stored; it must read again.
  auto xml = pellum::plist::toXml(*value);
  if (!xml) return 0;
  if (!pellum::plist::parse(*xml)) {
    std::fprintf(stderr, "written XML does not read back:\n%s\n", xml->c_str());
    std::abort();
  }
  return 0;
}
