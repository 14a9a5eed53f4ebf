// os::Value: the one dynamic value of the platform layer, standing in for the
// phone's property-list objects (null, boolean, number, string, data, date,
// array, dictionary).
//
// Contract:
//  - Booleans are their own type and never compare equal to numbers.
//  - Integers keep their exact 64-bit value, signed or unsigned; a double is a
//    double. Numeric comparison (operator==) compares the mathematical value
//    across Integer/Unsigned/Double, as the platform's number objects do.
//  - Dates are seconds since 1970 (double).
//  - Values are plain copyable data; copies are deep and independent.
//  - Accessors never throw: the typed getters answer nullptr for another type,
//    and the as...() conversions answer a fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace os {

using Data = std::vector<uint8_t>;

// A point in time, seconds since 1970 UTC. now() reads the process clock
// (os::dispatch::now(), so a test's virtual clock governs it). Formatting is
// always in UTC; parsing answers nullopt for anything malformed.
// The platform's reference date, 2001-01-01 00:00:00 UTC, in seconds since
// 1970: property lists and keyed archives count time from it.
inline constexpr double kReferenceDateSince1970 = 978307200.0;

struct Date {
  double secondsSince1970 = 0;
  bool operator==(const Date&) const = default;

  static Date now();
  double timeIntervalSince1970() const { return secondsSince1970; }
  // Seconds from now to this date (negative when in the past).
  double timeIntervalSinceNow() const;

  // "2024-01-02T03:04:05Z", or "2024-01-02T03:04:05.123Z" with milliseconds.
  std::string iso8601(bool fractionalSeconds = false) const;
  // Accepts "YYYY-MM-DDTHH:MM:SS[.fff...](Z|+HH:MM|-HH:MM|+HHMM)"; 't'/' ' as
  // separator tolerated.
  static std::optional<Date> parseISO8601(std::string_view text);
  // HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT" (whole seconds).
  std::string rfc1123() const;
  // Accepts the three HTTP date forms: RFC 1123, RFC 850
  // ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
  static std::optional<Date> parseRFC1123(std::string_view text);
};

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type {
    Null,
    Boolean,
    Integer,
    Unsigned,
    Double,
    String,
    Data,
    Date,
    Array,
    Dictionary
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned u) : v_(uint64_t{u}) {}
  Value(unsigned long u) : v_(uint64_t{u}) {}
  Value(unsigned long long u) : v_(uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(double{f}) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(os::Data d) : v_(std::move(d)) {}
  Value(os::Date d) : v_(d) {}
  Value(os::Array a) : v_(std::move(a)) {}
  Value(os::Dictionary d) : v_(std::move(d)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Boolean; }
  // Integer, Unsigned or Double (never Boolean).
  bool isNumber() const {
    auto t = type();
    return t == Type::Integer || t == Type::Unsigned || t == Type::Double;
  }
  bool isInteger() const { return type() == Type::Integer || type() == Type::Unsigned; }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Typed access: nullptr when the value holds another type.
  const bool* getBool() const { return std::get_if<bool>(&v_); }
  const std::string* getString() const { return std::get_if<std::string>(&v_); }
  const os::Data* getData() const { return std::get_if<os::Data>(&v_); }
  const os::Date* getDate() const { return std::get_if<os::Date>(&v_); }
  const os::Array* getArray() const { return std::get_if<os::Array>(&v_); }
  os::Array* getArray() { return std::get_if<os::Array>(&v_); }
  const os::Dictionary* getDictionary() const { return std::get_if<os::Dictionary>(&v_); }
  os::Dictionary* getDictionary() { return std::get_if<os::Dictionary>(&v_); }

  // Conversions with a fallback. Numbers convert between each other (doubles
  // truncate toward zero, out-of-range saturates); booleans give 0/1; a string
  // that parses completely as a number converts; anything else answers the
  // fallback.
  bool asBool(bool fallback = false) const;
  int64_t asInt64(int64_t fallback = 0) const;
  uint64_t asUInt64(uint64_t fallback = 0) const;
  double asDouble(double fallback = 0) const;
  // The string for a String; fallback otherwise.
  std::string asString(std::string_view fallback = {}) const;

  // Dictionary lookup: the member's value, or a shared null value when this is
  // not a dictionary or has no such key.
  const Value& operator[](std::string_view key) const;
  // Array index: the element, or a shared null value when out of range.
  const Value& operator[](size_t index) const;
  // Dictionary member or nullptr.
  const Value* find(std::string_view key) const;
  // Number of array elements or dictionary members; 0 for other types.
  size_t size() const;

  // A short human-readable rendering for logs and test failures (JSON-like,
  // data as <hex>, dates as ISO 8601).
  std::string description() const;
  // The platform class name of the value's type ("NSNull", "NSNumber" for
  // booleans and numbers, "NSString", "NSData", "NSDate", "NSArray",
  // "NSDictionary"), as error and log texts name it.
  const char* className() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

  // The raw variant, in Type order.
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               os::Data, os::Date, os::Array, os::Dictionary>;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

}  // namespace os
