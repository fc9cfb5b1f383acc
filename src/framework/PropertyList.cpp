/*
 * Reads property lists through libplist and writes the XML form itself. parse tells binary from
 * XML by the first eight bytes and counts the values before libplist builds a tree; fromNode then
 * copies that tree into a PlistValue and the tree is freed. readFile only loads the bytes for
 * parse. In the other direction toXml wraps what write produces recursively. A value that cannot
 * be converted, at whatever depth, fails the whole list in both directions.
 */
#include "framework/PropertyList.h"

#include <glib.h>
#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "platform/CNumericLocale.h"

namespace pellum {

namespace plist {

namespace {

// PlistValue dates count from the start of 2001 in UTC; write adds this to get Unix time, so 0
// seconds comes out as 2001-01-01T00:00:00Z.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Bounds the recursion of BinaryWalk and fromNode. The top value has depth 0, so depth 256 is
// still accepted and 257 is refused.
constexpr int kMaxDepth = 256;
constexpr uint64_t kMaxValues = kMaxPropertyListValues;

// libplist reads integers with base 0 (a leading 0 means octal, 0x hex). Rewrite every integer
// element to plain decimal first, so that "010" is ten as the format says. None when every
// integer is plain decimal already, so that the common file is not copied.
std::optional<std::string> normalizeIntegers(std::string_view xml) {
  static constexpr std::string_view kOpen = "<integer>";
  static constexpr std::string_view kClose = "</integer>";
  std::string out;
  bool changed = false;
  size_t pos = 0;
  // pos marks the end of what is already copied, and rests on a closing tag between rounds. For
  // "<integer>010</integer>" contentStart is 9 and close is 12: out gets "<integer>" and "10", pos
  // becomes 12, and the closing tag is copied with the next stretch or the tail.
  while (true) {
    size_t open = xml.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t contentStart = open + kOpen.size();
    size_t close = xml.find(kClose, contentStart);
    // An element without its closing tag ends the scan; the rest of the text stays as it is for
    // libplist to judge.
    if (close == std::string_view::npos) break;
    std::string_view content = xml.substr(contentStart, close - contentStart);
    std::string decimal = std::to_string(PlistValue(std::string(content)).longLongValue());
    // The first difference copies all the text before pos in one go. From then on each later
    // element must be copied too, even one that is plain decimal already.
    if (!changed && decimal != content) {
      changed = true;
      out.reserve(xml.size());
      out.append(xml.substr(0, pos));
    }
    if (changed) {
      out.append(xml.substr(pos, contentStart - pos));
      out += decimal;
    }
    pos = close;
  }
  if (!changed) return std::nullopt;
  out.append(xml.substr(pos));
  return out;
}

// The values an XML list holds: its elements but the <plist> around them. Counted before
// libplist builds its tree, which costs about 15 bytes for each byte of a list of <true/>.
// An element inside a comment counts too, which errs on the safe side.
uint64_t xmlValueCount(std::string_view xml) {
  uint64_t count = 0;
  // Closing tags, the XML declaration and comment openings have '/', '?' or '!' after the '<', so
  // only opening and empty elements count: <dict><key>a</key><true/></dict> gives 3.
  for (size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    if (at + 1 < xml.size() && std::isalpha(static_cast<unsigned char>(xml[at + 1])) &&
        xml.substr(at + 1, 5) != "plist") {
      ++count;
    }
  }
  return count;
}

// A binary list, walked without building it: how many values its top object stands for, each
// object counted as often as it is referred to (libplist copies an object for every reference,
// so 130 bytes of arrays that refer twice to the next can stand for millions of values). Counts
// past limit stop at limit + 1. None when the list is malformed, deeper than maxDepth or
// refers to itself.
class BinaryWalk {
 public:
  // Keeps only a view, so the bytes must outlive the walk.
  BinaryWalk(std::string_view bytes, uint64_t limit, int maxDepth)
      : b_(bytes), limit_(limit), maxDepth_(maxDepth) {}

  std::optional<uint64_t> count() {
    // The smallest size that has room for the 8-byte header and the 32-byte trailer. The trailer
    // gives the widths of offsets and references, the object count, the top object and where the
    // offset table starts.
    if (b_.size() < 8 + 32) return std::nullopt;
    size_t t = b_.size() - 32;
    offsetSize_ = static_cast<uint8_t>(b_[t + 6]);
    refSize_ = static_cast<uint8_t>(b_[t + 7]);
    uint64_t objects = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return std::nullopt;
    // More objects than values allowed cannot all be needed; and the table must fit.
    if (objects == 0 || objects > limit_ + 1 || top >= objects || table < 8 || table > t ||
        objects > (t - table) / offsetSize_) {
      // Too many objects is answered as over the limit rather than malformed, so that parse can
      // set tooBig. Any other failed check gives none.
      return objects > limit_ + 1 ? std::optional<uint64_t>(limit_ + 1) : std::nullopt;
    }
    objects_ = objects;
    table_ = table;
    end_ = table;
    // 0 means not counted yet; it cannot be mistaken for a result, as an object counts at least as
    // 1 for itself.
    memo_.assign(objects, 0);
    return walk(top, 0);
  }

 private:
  // Marks a container whose children are being walked. Meeting it again on the way down means that
  // the list refers to itself.
  static constexpr uint64_t kVisiting = UINT64_MAX;

  // Reads n bytes as a big-endian number. The caller must have checked that they lie inside the
  // list and that n is at most 8.
  uint64_t be(size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b_[at + i]);
    return v;
  }

  // Counts one object and what it refers to. The memo makes shared objects cost one walk however
  // often they are referred to: with an array that refers twice to a second array, which refers
  // twice to one boolean, the second gives 1+1+1 = 3 and the first 1+3+3 = 7, yet the boolean is
  // read once.
  std::optional<uint64_t> walk(uint64_t object, int depth) {
    if (depth > maxDepth_) return std::nullopt;
    uint64_t& memo = memo_[object];
    if (memo == kVisiting) return std::nullopt;
    if (memo != 0) return memo;
    uint64_t offset = be(table_ + object * offsetSize_, offsetSize_);
    // Objects lie between the header and the offset table, so an offset outside that range is
    // malformed.
    if (offset < 8 || offset >= end_) return std::nullopt;
    uint8_t marker = static_cast<uint8_t>(b_[offset]);
    uint8_t kind = marker >> 4;
    uint64_t total = 1;
    // Arrays, sets and dictionaries are the kinds that hold references; another kind counts as 1
    // without a look at its content.
    if (kind == 0xA || kind == 0xC || kind == 0xD) {
      uint64_t n = marker & 0x0F;
      uint64_t at = offset + 1;
      if (n == 0x0F) {
        // The count follows as an integer object: 0x1k and 2^k bytes.
        if (at >= end_) return std::nullopt;
        uint8_t intMarker = static_cast<uint8_t>(b_[at]);
        // For example, the bytes 0x11 0x01 0x00 give a width of 2 and a count of 256.
        uint64_t width = uint64_t{1} << (intMarker & 0x0F);
        if ((intMarker >> 4) != 0x1 || width > 8 || at + 1 + width > end_) return std::nullopt;
        n = be(at + 1, width);
        at += 1 + width;
      }
      // A dictionary lists its key references and then as many value references, hence twice n.
      uint64_t refs = kind == 0xD ? 2 * n : n;
      // For a huge n the doubling may wrap, but n > end_ refuses it first. Dividing the room left,
      // instead of multiplying refs, keeps the second check from overflowing.
      if (n > end_ || refs > (end_ - at) / refSize_) return std::nullopt;
      memo = kVisiting;
      for (uint64_t i = 0; i < refs; ++i) {
        uint64_t child = be(at + i * refSize_, refSize_);
        if (child >= objects_) return std::nullopt;
        auto size = walk(child, depth + 1);
        if (!size) return std::nullopt;
        // Capping at each step keeps the sum from overflowing, however many times shared objects
        // multiply it.
        total = std::min(total + *size, limit_ + 1);
      }
    }
    memo_[object] = total;
    return total;
  }

  std::string_view b_;
  uint64_t limit_;
  int maxDepth_;
  uint8_t offsetSize_ = 0, refSize_ = 0;
  uint64_t objects_ = 0, table_ = 0, end_ = 0;
  std::vector<uint64_t> memo_;
};

// Copies a node and all below it; the tree stays the caller's to free. Depth is checked here as
// well because xmlValueCount does not look at nesting.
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
    // libplist counts from 2001 too, so no shift is needed: sec 1 and usec 500000 give 1.5.
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return PlistValue(PlistValue::Date{sec + usec / 1e6});
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      PlistValue::Data data(bytes, bytes + length);
      // libplist allocates these bytes for the caller, so they are freed once copied.
      std::free(bytes);
      return PlistValue(std::move(data));
    }
    case PLIST_ARRAY: {
      PlistValue::Array array;
      uint32_t n = plist_array_get_size(node);
      array.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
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
        // A null value marks the end of the dictionary.
        if (value == nullptr) {
          std::free(key);
          break;
        }
        auto item = fromNode(value, depth + 1);
        std::string k(key != nullptr ? key : "");
        std::free(key);
        if (!item) {
          // The iterator belongs to this function and must be freed on this early way out as well
          // as after the loop.
          std::free(it);
          return std::nullopt;
        }
        dict.insert_or_assign(std::move(k), std::move(*item));
      }
      std::free(it);
      return PlistValue(std::move(dict));
    }
    // A node of another type, such as a UID, has no PlistValue here and fails the whole list.
    default:
      return std::nullopt;
  }
}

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

// Appends one value with its line end. On false, out is left half written and must be thrown away,
// as toXml does.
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
    // The text holds whole seconds. floor rounds down before 1970 too: half a second before it
    // becomes 1969-12-31T23:59:59Z, where the cast alone would give 1970-01-01T00:00:00Z.
    case PlistValue::Type::Date: {
      std::time_t t =
          static_cast<std::time_t>(std::floor(v.asDate()->seconds + kSecondsFrom1970To2001));
      std::tm tm{};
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

std::optional<PlistValue> parse(std::string_view bytes, std::string* error, bool* tooBig) {
  if (tooBig != nullptr) *tooBig = false;
  if (bytes.empty()) {
    setError(error, "empty file");
    return std::nullopt;
  }
  // libplist takes the length as 32 bits; a longer list would be cut short by the casts below.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    setError(error, "file too large");
    return std::nullopt;
  }
  bool binary = bytes.substr(0, 8) == "bplist00";
  std::optional<uint64_t> values =
      binary ? BinaryWalk(bytes, kMaxValues, kMaxDepth).count() : xmlValueCount(bytes);
  // Only the binary walk can give none; malformed XML is found by libplist, which then leaves root
  // null.
  if (!values) {
    setError(error, "not a property list, or one nested too deeply or referring to itself");
    return std::nullopt;
  }
  if (*values > kMaxValues) {
    if (tooBig != nullptr) *tooBig = true;
    setError(error, "more than " + std::to_string(kMaxValues) + " values");
    return std::nullopt;
  }
  plist_t root = nullptr;
  {
    // Keeps the process's LC_NUMERIC from changing how libplist reads the decimal point. The block
    // confines this to the libplist calls.
    CNumericLocale c;
    if (binary) {
      plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else if (auto xml = normalizeIntegers(bytes)) {
      plist_from_xml(xml->data(), static_cast<uint32_t>(xml->size()), &root);
    } else {
      plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
  }
  if (root == nullptr) {
    setError(error, "not a property list");
    return std::nullopt;
  }
  auto value = fromNode(root, 0);
  // The value holds copies only, so the tree can go before the result is checked, on success and
  // failure alike.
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
  // An empty file sets the fail bit of s, not the bad bit of in; parse then gets an empty string
  // and reports "empty file".
  s << in.rdbuf();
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
