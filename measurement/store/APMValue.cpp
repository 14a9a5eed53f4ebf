/*
 * Holds a number or string together with a type tag and turns loosely typed objects into such
 * values. valueFromObject() is the general way in: it picks the double, integer or string
 * initializer by the object's type, and logs and answers null for nil or unsupported input. The
 * typed getters do not convert between types. Text, equality and hash work from the held value,
 * the latter two also from the tag.
 */
#include "measurement/store/APMValue.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "measurement/runtime/APMMonitor.h"

namespace {

APMMonitorContext contextOfObject(const APMObject& object) {
  if (object.apmValue) return APMMonitorContext::object("APMValue", object.apmValue->description());
  return APMMonitorContext(object.value);
}

}  // namespace

APMObject::APMObject(std::shared_ptr<APMValue> v) : apmValue(std::move(v)) {}

std::string APMObject::className() const {
  if (apmValue) return "APMValue";
  return value.className();
}

std::string APMObject::description() const {
  if (apmValue) return apmValue->description();
  if (const std::string* s = value.getString()) return *s;
  return value.description();
}

std::shared_ptr<APMValue> APMValue::initWithDouble(double value) {
  return std::make_shared<APMValue>(kDouble, os::Value(value));
}

std::shared_ptr<APMValue> APMValue::initWithInt64(int64_t value) {
  return std::make_shared<APMValue>(kInt64, os::Value(static_cast<long long>(value)));
}

std::shared_ptr<APMValue> APMValue::initWithString(const APMObject& object) {
  if (object.isNil()) {
    APMMonitor::shared()->logWithLevel(0, 35002, "Cannot create String value with nil");
    return nullptr;
  }
  if (!object.isString()) {
    APMMonitor::shared()->logWithLevel(0, 35003,
                                       "Cannot create String value with non-string value. Value",
                                       contextOfObject(object));
    return nullptr;
  }
  return std::make_shared<APMValue>(kString, object.value);
}

// Tag and value are taken as given, with no check that they agree; the typed getters rely on the
// caller for that.
std::shared_ptr<APMValue> APMValue::initWithValueType(int64_t valueType, os::Value value) {
  return std::make_shared<APMValue>(valueType, std::move(value));
}

APMValuePtr APMValue::valueFromObject(const APMObject& object) {
  if (object.isNil()) {
    APMMonitor::shared()->logWithLevel(0, 35000, "Cannot create Value type with nil value");
    return nullptr;
  }
  // An object that is already wrapped gives back the same shared instance, not a copy.
  if (object.apmValue) return object.apmValue;
  // Strings have to leave before the switch, whose default would refuse them as unsupported.
  if (object.isString()) return initWithString(object);
  switch (object.value.type()) {
    case os::Value::Type::Double:
      return initWithDouble(object.value.asDouble());
    case os::Value::Type::Integer:
    case os::Value::Type::Boolean:
      // A boolean becomes an integer here, so true and 1 give equal values.
      return initWithInt64(object.value.asInt64());
    case os::Value::Type::Unsigned:
      // As a number object answers its 64-bit value: the bits, wrapped.
      return initWithInt64(static_cast<int64_t>(object.value.asUInt64()));
    default:
      APMMonitor::shared()->logWithLevel(
          0, 35001,
          "Cannot create Value type with unsupported value. The Value has to be NSNumber or "
          "NSString. Value",
          contextOfObject(object));
      return nullptr;
  }
}

double APMValue::doubleValue() const {
  // Zero is also a legitimate value, so a caller must check the type to tell the two apart.
  return isDouble() ? value_.asDouble() : 0.0;
}

int64_t APMValue::int64Value() const {
  return isInt64() ? value_.asInt64() : 0;
}

std::optional<std::string> APMValue::stringValue() const {
  if (!isString()) return std::nullopt;
  if (const std::string* s = value_.getString()) return *s;
  return std::nullopt;
}

std::string APMValue::description() const {
  if (const std::string* s = value_.getString()) return *s;
  if (value_.type() == os::Value::Type::Double) {
    // The shortest text that reads back as the same double, as number objects
    // describe themselves.
    char text[32];
    // Tries one more digit each time: 0.25 prints as "0.2" first, which reads back differently,
    // then as "0.25", which stops the loop. Seventeen digits are enough for any finite double. A
    // NaN equals nothing, so it runs to the end and keeps its last text.
    for (int precision = 1; precision <= 17; ++precision) {
      snprintf(text, sizeof text, "%.*g", precision, value_.asDouble());
      if (std::strtod(text, nullptr) == value_.asDouble()) break;
    }
    return text;
  }
  return value_.description();
}

std::shared_ptr<APMValue> APMValue::copy() const {
  return std::make_shared<APMValue>(valueType_, value_);
}

bool APMValue::isEqual(const APMValue& other) const {
  // The tag counts as well, so the integer 1 and the double 1.0 are not equal.
  return valueType_ == other.valueType_ && value_ == other.value_;
}

size_t APMValue::hash() const {
  // The held type is mixed in because texts can coincide: the double 0.5 and the string "0.5" have
  // the same description.
  size_t objectHash =
      std::hash<std::string>()(description()) ^ std::hash<int>()(static_cast<int>(value_.type()));
  return static_cast<size_t>(valueType_ * 31) ^ objectHash;
}
