/*
 * Converts property-list values between their types and renders them as text. Each conversion
 * switches on type(), which is the index of the variant's alternative, so the enum and the variant
 * must list their types in the same order for std::get to succeed. Conversions of text go through
 * the helpers above them, which clamp out-of-range integers and do not depend on the user's
 * decimal separator. A type that cannot convert falls to the default case and gives zero, false or
 * none.
 */
#include "platform/PlistValue.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/CNumericLocale.h"

namespace pellum {

namespace {

// One shared empty value, so that a failed lookup can return a reference that stays valid.
const PlistValue kNone;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The leading decimal number of a text, in the C locale, or 0.
double leadingDouble(const std::string& s) {
  // strtod takes its decimal separator from the locale, so this guard has to be in place before
  // the call and until it returns.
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
  // Collected unsigned, because the magnitude of the lowest int64_t, 9223372036854775808, does not
  // fit the signed type.
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying whether magnitude * 10 + digit would still fit; afterwards the
    // value would already have wrapped.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || magnitude > kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    // The lowest value is returned directly, since its magnitude cannot be cast to int64_t and
    // then negated.
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > kMaxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// Converts with truncation towards zero, so 2.9 gives 2. The limits are tested first because
// casting a double outside the range of T is undefined. For int64_t the upper limit rounds up to
// 2^63 as a double, and >= catches that value as well.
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
  // The decimal is used only if it narrows to the same float again; otherwise the plain widening
  // of f is kept. For 1.1f the text is "1.1", which gives the double 1.1.
  if (ec == std::errc() && std::from_chars(buf, end, d).ec == std::errc() &&
      static_cast<float>(d) == f) {
    return d;
  }
  return f;
}

}  // namespace

PlistValue::PlistValue(float v) : v_(shortestDecimal(v)) {}

// A miss, or a value that is no dictionary, gives an empty value, so lookups can be chained
// without testing each level. The reference points into this dictionary and lasts only as long as
// the entry.
const PlistValue& PlistValue::objectForKey(std::string_view key) const {
  const Dictionary* d = asDictionary();
  if (d == nullptr) return kNone;
  auto it = d->find(std::string(key));
  return it == d->end() ? kNone : it->second;
}

double PlistValue::doubleValue() const {
  switch (type()) {
    case Type::Integer:
      return static_cast<double>(std::get<int64_t>(v_));
    case Type::Real:
      return std::get<double>(v_);
    case Type::Boolean:
      return std::get<bool>(v_) ? 1.0 : 0.0;
    case Type::String:
      return leadingDouble(std::get<std::string>(v_));
    default:
      return 0.0;
  }
}

float PlistValue::floatValue() const {
  return static_cast<float>(doubleValue());
}

// Text is read as an integer, not by way of doubleValue(): "1e3" gives 1 here but 1000 there.
int64_t PlistValue::longLongValue() const {
  switch (type()) {
    case Type::Integer:
      return std::get<int64_t>(v_);
    case Type::Real:
      return saturate<int64_t>(std::get<double>(v_));
    case Type::Boolean:
      return std::get<bool>(v_) ? 1 : 0;
    case Type::String:
      return leadingInteger(std::get<std::string>(v_));
    default:
      return 0;
  }
}

int32_t PlistValue::intValue() const {
  return saturate32(longLongValue());
}

// A negative real clamps to 0, but a negative integer keeps its low 32 bits: -1.0 gives 0 and -1
// gives 4294967295.
uint32_t PlistValue::unsignedIntValue() const {
  if (type() == Type::Real) return saturate<uint32_t>(std::get<double>(v_));
  return static_cast<uint32_t>(longLongValue());
}

bool PlistValue::boolValue() const {
  switch (type()) {
    case Type::Integer:
      return std::get<int64_t>(v_) != 0;
    case Type::Real: {
      double d = std::get<double>(v_);
      return !std::isnan(d) && d != 0.0;
    }
    case Type::Boolean:
      return std::get<bool>(v_);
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
    default:
      return false;
  }
}

std::optional<std::string> PlistValue::stringValue() const {
  switch (type()) {
    case Type::String:
      return std::get<std::string>(v_);
    case Type::Integer:
      return std::to_string(std::get<int64_t>(v_));
    case Type::Real:
      return formatReal(std::get<double>(v_));
    case Type::Boolean:
      return std::string(std::get<bool>(v_) ? "1" : "0");
    default:
      return std::nullopt;
  }
}

std::string PlistValue::description() const {
  switch (type()) {
    case Type::None:
      return "(none)";
    case Type::Date:
      return "<date " + formatReal(std::get<Date>(v_).seconds) + ">";
    case Type::Data:
      return "<data of " + std::to_string(std::get<Data>(v_).size()) + " bytes>";
    case Type::Array: {
      std::string s = "(";
      // The text starts as one bracket, so a greater length means that something precedes this
      // element.
      for (const auto& v : std::get<Array>(v_)) s += (s.size() > 1 ? ", " : "") + v.description();
      return s + ")";
    }
    case Type::Dictionary: {
      std::string s = "{";
      for (const auto& [k, v] : std::get<Dictionary>(v_)) s += k + " = " + v.description() + "; ";
      return s + "}";
    }
    default:
      // The types left here are string, integer, real and boolean, for which stringValue() has a
      // value.
      return *stringValue();
  }
}

// Keeps six significant digits, so unlike formatReal the text may not read back as the same
// number: 1234567 prints as 1.23457e+06.
std::string formatNumber(double value) {
  CNumericLocale c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

}  // namespace pellum
