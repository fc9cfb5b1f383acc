#include "platform/PlistValue.h"

#include <plist/plist.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <locale.h>
#include <sstream>
#include <system_error>

namespace pellum {

namespace {

const PlistValue kNone;

// Runs the enclosed code with LC_NUMERIC "C" on this thread: libplist reads reals with atof.
class CNumericLocale {
 public:
  CNumericLocale() : c_(newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr))) {
    if (c_ != static_cast<locale_t>(nullptr)) old_ = uselocale(c_);
  }
  ~CNumericLocale() {
    if (c_ == static_cast<locale_t>(nullptr)) return;
    uselocale(old_);
    freelocale(c_);
  }
  CNumericLocale(const CNumericLocale&) = delete;
  CNumericLocale& operator=(const CNumericLocale&) = delete;

 private:
  locale_t c_;
  locale_t old_ = LC_GLOBAL_LOCALE;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The leading decimal number of a text, in the C locale, or 0.
double leadingDouble(const std::string& s) {
  CNumericLocale c;
  const char* begin = s.c_str();
  char* end = nullptr;
  double d = std::strtod(begin, &end);
  return end == begin ? 0.0 : d;
}

// The leading integer of a text: blanks, an optional sign, digits; saturates at the limits.
int64_t leadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || magnitude > kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > kMaxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

template <class T>
T saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

int32_t saturate32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// The shortest decimal that reads back as d, in the C locale.
std::string formatReal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  CNumericLocale c;
  char buf[64];
  // Any number of up to 15 digits is the only one of them that rounds to d.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// The double nearest to the shortest decimal that reads back as f.
double shortestDecimal(float f) {
  if (!std::isfinite(f)) return f;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc() && std::from_chars(buf, end, d).ec == std::errc() &&
      static_cast<float>(d) == f) {
    return d;
  }
  return f;
}

}  // namespace

PlistValue::PlistValue(float v) : v_(shortestDecimal(v)) {}

const PlistValue& PlistValue::objectForKey(std::string_view key) const {
  const Dictionary* d = asDictionary();
  if (d == nullptr) return kNone;
  auto it = d->find(std::string(key));
  return it == d->end() ? kNone : it->second;
}

double PlistValue::doubleValue() const {
  switch (type()) {
    case Type::Integer: return static_cast<double>(std::get<int64_t>(v_));
    case Type::Real: return std::get<double>(v_);
    case Type::Boolean: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Type::String: return leadingDouble(std::get<std::string>(v_));
    default: return 0.0;
  }
}

float PlistValue::floatValue() const { return static_cast<float>(doubleValue()); }

int64_t PlistValue::longLongValue() const {
  switch (type()) {
    case Type::Integer: return std::get<int64_t>(v_);
    case Type::Real: return saturate<int64_t>(std::get<double>(v_));
    case Type::Boolean: return std::get<bool>(v_) ? 1 : 0;
    case Type::String: return leadingInteger(std::get<std::string>(v_));
    default: return 0;
  }
}

int32_t PlistValue::intValue() const { return saturate32(longLongValue()); }

uint32_t PlistValue::unsignedIntValue() const {
  if (type() == Type::Real) return saturate<uint32_t>(std::get<double>(v_));
  return static_cast<uint32_t>(longLongValue());
}

bool PlistValue::boolValue() const {
  switch (type()) {
    case Type::Integer: return std::get<int64_t>(v_) != 0;
    case Type::Real: {
      double d = std::get<double>(v_);
      return !std::isnan(d) && d != 0.0;
    }
    case Type::Boolean: return std::get<bool>(v_);
    case Type::String: {
      // A text is true when it starts, after blanks, a sign and zeros, with Y, y, T, t or 1-9.
      const std::string& s = std::get<std::string>(v_);
      size_t i = 0;
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      while (i < s.size() && s[i] == '0') ++i;
      if (i == s.size()) return false;
      char c = s[i];
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default: return false;
  }
}

std::optional<std::string> PlistValue::stringValue() const {
  switch (type()) {
    case Type::String: return std::get<std::string>(v_);
    case Type::Integer: return std::to_string(std::get<int64_t>(v_));
    case Type::Real: return formatReal(std::get<double>(v_));
    case Type::Boolean: return std::string(std::get<bool>(v_) ? "1" : "0");
    default: return std::nullopt;
  }
}

std::string PlistValue::description() const {
  switch (type()) {
    case Type::None: return "(none)";
    case Type::Date: return "<date " + formatReal(std::get<Date>(v_).seconds) + ">";
    case Type::Data: return "<data of " + std::to_string(std::get<Data>(v_).size()) + " bytes>";
    case Type::Array: {
      std::string s = "(";
      for (const auto& v : std::get<Array>(v_)) s += (s.size() > 1 ? ", " : "") + v.description();
      return s + ")";
    }
    case Type::Dictionary: {
      std::string s = "{";
      for (const auto& [k, v] : std::get<Dictionary>(v_)) s += k + " = " + v.description() + "; ";
      return s + "}";
    }
    default: return *stringValue();
  }
}

std::string formatNumber(double value) {
  CNumericLocale c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

namespace plist {

namespace {

constexpr double kSecondsFrom1970To2001 = 978307200.0;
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
    if (close == std::string_view::npos) break;
    out.append(xml.substr(pos, contentStart - pos));
    out += std::to_string(leadingInteger(xml.substr(contentStart, close - contentStart)));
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
      return PlistValue(PlistValue::Date{sec + usec / 1e6});
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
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
        if (value == nullptr) {
          std::free(key);
          break;
        }
        auto item = fromNode(value, depth + 1);
        std::string k(key != nullptr ? key : "");
        std::free(key);
        if (!item) {
          std::free(it);
          return std::nullopt;
        }
        dict.insert_or_assign(std::move(k), std::move(*item));
      }
      std::free(it);
      return PlistValue(std::move(dict));
    }
    default: return std::nullopt;
  }
}

void escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void base64(std::string& out, const PlistValue::Data& data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(n >> s) & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t n = data[i] << 16;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += '=';
  }
}

bool write(std::string& out, const PlistValue& v, int indent) {
  std::string pad(static_cast<size_t>(indent), '\t');
  out += pad;
  switch (v.type()) {
    case PlistValue::Type::None: return false;
    case PlistValue::Type::Integer: out += "<integer>" + std::to_string(v.longLongValue()) + "</integer>\n"; break;
    case PlistValue::Type::Real: out += "<real>" + *v.stringValue() + "</real>\n"; break;
    case PlistValue::Type::Boolean: out += v.boolValue() ? "<true/>\n" : "<false/>\n"; break;
    case PlistValue::Type::String:
      out += "<string>";
      escape(out, *v.asString());
      out += "</string>\n";
      break;
    case PlistValue::Type::Date: {
      std::time_t t = static_cast<std::time_t>(std::floor(v.asDate()->seconds + kSecondsFrom1970To2001));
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

std::optional<PlistValue> parse(std::string_view bytes, std::string* error) {
  if (bytes.empty()) {
    setError(error, "empty file");
    return std::nullopt;
  }
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    setError(error, "file too large");
    return std::nullopt;
  }
  plist_t root = nullptr;
  {
    CNumericLocale c;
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
