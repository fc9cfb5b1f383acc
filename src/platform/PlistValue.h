#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellum {

// One property-list value: none, integer, real, boolean, string, date, data, array or
// dictionary. Values are copied, so a "mutable copy" of a domain is an ordinary copy.
// The conversions answer 0, NO or none for a value that cannot convert.
class PlistValue {
 public:
  enum class Type { None, Integer, Real, Boolean, String, Date, Data, Array, Dictionary };
  using Array = std::vector<PlistValue>;
  using Dictionary = std::map<std::string, PlistValue>;
  using Data = std::vector<uint8_t>;
  // Seconds since 2001-01-01 00:00:00 UTC, the epoch of the XML format.
  struct Date {
    double seconds = 0;
    friend bool operator==(const Date&, const Date&) = default;
  };

  PlistValue() = default;
  PlistValue(int v) : v_(int64_t{v}) {}
  PlistValue(int64_t v) : v_(v) {}
  PlistValue(uint32_t v) : v_(int64_t{v}) {}
  PlistValue(double v) : v_(v) {}
  // A float is kept as the shortest decimal that reads back as the same float: 1.1f is the
  // real 1.1, which the settings files show as people wrote it, not 1.100000023841858.
  PlistValue(float v);
  PlistValue(bool v) : v_(v) {}
  PlistValue(const char* v) : v_(std::string(v)) {}
  PlistValue(std::string v) : v_(std::move(v)) {}
  PlistValue(Date v) : v_(v) {}
  PlistValue(Data v) : v_(std::move(v)) {}
  PlistValue(Array v) : v_(std::move(v)) {}
  PlistValue(Dictionary v) : v_(std::move(v)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNone() const { return type() == Type::None; }
  explicit operator bool() const { return !isNone(); }

  const Array* asArray() const { return std::get_if<Array>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Data* asData() const { return std::get_if<Data>(&v_); }
  const Date* asDate() const { return std::get_if<Date>(&v_); }

  // The value under key when this is a dictionary that has it; none otherwise.
  const PlistValue& objectForKey(std::string_view key) const;

  // Numbers and booleans convert to each other; a string is read for a leading number in the
  // C locale ("2.5" gives 2.5). Everything else, NaN included where an integer is wanted, is 0.
  double doubleValue() const;
  float floatValue() const;
  int32_t intValue() const;
  int64_t longLongValue() const;
  uint32_t unsignedIntValue() const;
  bool boolValue() const;
  // The text form: a string itself, a number in decimal ("2", "2.5"), a boolean as "1" or "0".
  std::optional<std::string> stringValue() const;
  // A readable rendering of any value, for logs and scenario output.
  std::string description() const;

  friend bool operator==(const PlistValue&, const PlistValue&) = default;

 private:
  std::variant<std::monostate, int64_t, double, bool, std::string, Date, Data, Array, Dictionary>
      v_;
};

// Prints a number the way the system shows numbers: "%g" in the C locale.
std::string formatNumber(double value);

}  // namespace pellum
