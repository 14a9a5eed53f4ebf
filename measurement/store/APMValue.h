// APMValue: one measurement value (an event parameter or a user property's
// value): a double, a signed 64-bit integer or a string. APMObject: what the
// app or the engine hands the model before it is checked: nothing (nil), an
// APMValue, or a plain value (os::Value: string, number, boolean, array, ...).
//
// What a caller may rely on:
//  - A value never changes after construction; values are shared by pointer
//    (std::shared_ptr<const APMValue>) and copying one shares its content.
//  - No conversion between kinds: int64Value() of a string value is 0,
//    stringValue() of a number is nothing, and the integer 3 is not equal to
//    the double 3.0.
//  - valueFromObject() is the one conversion the engine uses: an APMValue comes
//    back as the same object; strings become string values; numbers stored as
//    floating point become doubles, every other number (booleans included)
//    an integer; nil and anything else give null after one monitor line
//    (codes 35000 to 35003).
// Any thread; no locks needed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

class APMValue;
using APMValuePtr = std::shared_ptr<const APMValue>;

struct APMObject {
  APMValuePtr apmValue;  // set for an APMValue
  os::Value value;       // otherwise; null is nil

  APMObject() = default;
  APMObject(std::nullptr_t) {}
  APMObject(APMValuePtr v) : apmValue(std::move(v)) {}
  APMObject(std::shared_ptr<APMValue> v);
  template <class V, class = std::enable_if_t<std::is_constructible_v<os::Value, V&&>>>
  APMObject(V&& v) : value(std::forward<V>(v)) {}

  bool isNil() const { return !apmValue && value.isNull(); }
  bool isString() const { return !apmValue && value.isString(); }
  // The platform class name ("APMValue", "NSString", "NSNumber", "NSArray", ...).
  std::string className() const;
  // The text a log line shows for the object.
  std::string description() const;
};

class APMValue final {
 public:
  enum Type : int64_t { kDouble = 0, kInt64 = 1, kString = 2 };

  static std::shared_ptr<APMValue> initWithDouble(double value);
  static std::shared_ptr<APMValue> initWithInt64(int64_t value);
  // A string value; null (logged) for nil or an object that is not a string.
  static std::shared_ptr<APMValue> initWithString(const APMObject& object);
  // Stores the type and the object as given, without any check.
  static std::shared_ptr<APMValue> initWithValueType(int64_t valueType, os::Value value);
  static APMValuePtr valueFromObject(const APMObject& object);

  int64_t valueType() const { return valueType_; }
  bool isDouble() const { return valueType_ == kDouble; }
  bool isInt64() const { return valueType_ == kInt64; }
  bool isString() const { return valueType_ == kString; }
  double doubleValue() const;
  int64_t int64Value() const;
  std::optional<std::string> stringValue() const;
  // The stored object's text: the string itself, or the number in decimal.
  std::string description() const;
  // A new value of the same type sharing the stored object.
  std::shared_ptr<APMValue> copy() const;
  bool isEqual(const APMValue& other) const;
  size_t hash() const;

  APMValue(int64_t valueType, os::Value value) : valueType_(valueType), value_(std::move(value)) {}

 private:
  int64_t valueType_;
  os::Value value_;
};

inline bool operator==(const APMValue& a, const APMValue& b) {
  return a.isEqual(b);
}
