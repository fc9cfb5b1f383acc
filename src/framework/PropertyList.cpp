/*
 * Converts between property list bytes and PlistValue trees, reading through libplist and writing
 * by hand. Reading rewrites the integers of XML input, lets libplist build its tree, copies that
 * tree into values by recursion and frees it. Writing walks a value by recursion and appends to
 * one string. In both directions a failure at any depth fails the whole conversion, so a caller
 * gets a full result or none.
 */
#include "framework/PropertyList.h"

#include <glib.h>
#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/CNumericLocale.h"

namespace pellum {

namespace plist {

namespace {

// PlistValue dates count from the start of 2001, time_t from 1970. The gap is 31 years with 8 leap
// days, 11323 days of 86400 seconds.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Bounds the recursion in fromNode, so that a deeply nested file ends in an error and not in a
// stack overflow. The root is depth 0, and a node at depth 257 is refused.
constexpr int kMaxDepth = 256;

// libplist reads integers with base 0 (a leading 0 means octal, 0x hex). Rewrite every integer
// element to plain decimal first, so that "010" is ten as the format says.
std::string normalizeIntegers(std::string_view xml) {
  static constexpr std::string_view kOpen = "<integer>";
  static constexpr std::string_view kClose = "</integer>";
  std::string out;
  out.reserve(xml.size());
  size_t pos = 0;
  while (true) {
    size_t open = xml.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t contentStart = open + kOpen.size();
    size_t close = xml.find(kClose, contentStart);
    // An element that is never closed is copied as it stands and left to libplist to judge.
    if (close == std::string_view::npos) break;
    out.append(xml.substr(pos, contentStart - pos));
    out += std::to_string(
        PlistValue(std::string(xml.substr(contentStart, close - contentStart))).longLongValue());
    // Continues at the closing tag, which is then copied with the next stretch of text. For an
    // element holding 010, the opening tag is copied, 10 is added, and copying resumes at the
    // closing tag.
    pos = close;
  }
  out.append(xml.substr(pos));
  return out;
}

std::optional<PlistValue> fromNode(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // Negative integers come back as their two's complement.
      return PlistValue(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PlistValue(d);
    }
    case PLIST_STRING: {
      // By pointer and length: plist_get_string_val asserts on a string with a NUL inside,
      // which a file from outside may hold.
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return PlistValue(s != nullptr ? std::string(s, length) : std::string());
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Joins whole seconds and microseconds: 10 and 500000 become 10.5.
      return PlistValue(PlistValue::Date{sec + usec / 1e6});
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      // The buffer belongs to the caller, so the bytes are copied before it is freed.
      PlistValue::Data data(bytes, bytes + length);
      std::free(bytes);
      return PlistValue(std::move(data));
    }
    case PLIST_ARRAY: {
      PlistValue::Array array;
      uint32_t n = plist_array_get_size(node);
      array.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        // One item that cannot be converted fails the whole array, since leaving it out would
        // shift the indexes after it.
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
      PlistValue::Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null value is how the iterator reports the end.
        if (value == nullptr) {
          std::free(key);
          break;
        }
        auto item = fromNode(value, depth + 1);
        // The key is copied and freed before the check on item, so neither way out leaks it.
        std::string k(key != nullptr ? key : "");
        std::free(key);
        if (!item) {
          std::free(it);
          return std::nullopt;
        }
        // If a key comes up twice, the later value wins.
        dict.insert_or_assign(std::move(k), std::move(*item));
      }
      std::free(it);
      return PlistValue(std::move(dict));
    }
    default:
      return std::nullopt;
  }
}

// Works in one pass over the input, so the ampersands it adds are not escaped again. Bytes of
// multi-byte UTF-8 characters never equal the three it looks for.
void escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

void base64(std::string& out, const PlistValue::Data& data) {
  g_autofree gchar* text = g_base64_encode(data.data(), data.size());
  out += text;
}

// Appends one element and its line end at the given depth. On false, out already holds part of the
// text, so the caller must discard it.
bool write(std::string& out, const PlistValue& v, int indent) {
  std::string pad(static_cast<size_t>(indent), '\t');
  out += pad;
  switch (v.type()) {
    case PlistValue::Type::None:
      return false;
    case PlistValue::Type::Integer:
      out += "<integer>" + std::to_string(v.longLongValue()) + "</integer>\n";
      break;
    case PlistValue::Type::Real:
      out += "<real>" + *v.stringValue() + "</real>\n";
      break;
    case PlistValue::Type::Boolean:
      out += v.boolValue() ? "<true/>\n" : "<false/>\n";
      break;
    case PlistValue::Type::String:
      out += "<string>";
      escape(out, *v.asString());
      out += "</string>\n";
      break;
    case PlistValue::Type::Date: {
      // Rounds down, where a bare cast would round towards zero and move times before 1970
      // forward: half a second before 1970 is -0.5, which floors to -1 and gives 23:59:59 on the
      // last day of 1969.
      std::time_t t =
          static_cast<std::time_t>(std::floor(v.asDate()->seconds + kSecondsFrom1970To2001));
      std::tm tm{};
      // The text ends in Z, so the fields must be UTC and not local time.
      gmtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      out += std::string("<date>") + buf + "</date>\n";
      break;
    }
    case PlistValue::Type::Data:
      out += "<data>";
      base64(out, *v.asData());
      out += "</data>\n";
      break;
    case PlistValue::Type::Array:
      if (v.asArray()->empty()) {
        out += "<array/>\n";
        break;
      }
      out += "<array>\n";
      for (const auto& item : *v.asArray()) {
        if (!write(out, item, indent + 1)) return false;
      }
      out += pad + "</array>\n";
      break;
    case PlistValue::Type::Dictionary:
      if (v.asDictionary()->empty()) {
        out += "<dict/>\n";
        break;
      }
      out += "<dict>\n";
      for (const auto& [key, item] : *v.asDictionary()) {
        // A key stands one tab deeper than its dictionary, level with the value that write puts on
        // the next line.
        out += pad + "\t<key>";
        escape(out, key);
        out += "</key>\n";
        if (!write(out, item, indent + 1)) return false;
      }
      out += pad + "</dict>\n";
      break;
  }
  return true;
}

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

std::optional<PlistValue> parse(std::string_view bytes, std::string* error) {
  if (bytes.empty()) {
    setError(error, "empty file");
    return std::nullopt;
  }
  // libplist takes a 32-bit length. Without this check the cast would turn a size of 4294967297
  // into 1.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    setError(error, "file too large");
    return std::nullopt;
  }
  plist_t root = nullptr;
  {
    CNumericLocale c;
    // Only the first eight bytes choose the format; whatever lacks this mark is tried as XML.
    // Binary input skips normalizeIntegers because its integers are not text.
    if (bytes.substr(0, 8) == "bplist00") {
      plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
      std::string xml = normalizeIntegers(bytes);
      plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    }
  }
  if (root == nullptr) {
    setError(error, "not a property list");
    return std::nullopt;
  }
  auto value = fromNode(root, 0);
  // The values are copies that point to nothing in the tree, so it can go before the result is
  // checked.
  plist_free(root);
  if (!value) setError(error, "property list holds an unsupported or too deeply nested value");
  return value;
}

std::optional<PlistValue> readFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    setError(error, std::string("cannot open: ") + std::strerror(errno));
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  // Only a read error counts here. An empty file sets the fail bit on s, not the bad bit on in,
  // and goes on to parse, which reports it as empty.
  if (in.bad()) {
    setError(error, "cannot read");
    return std::nullopt;
  }
  return parse(s.str(), error);
}

std::optional<std::string> toXml(const PlistValue& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  if (!write(out, value, 0)) return std::nullopt;
  out += "</plist>\n";
  return out;
}

}  // namespace plist

}  // namespace pellum
