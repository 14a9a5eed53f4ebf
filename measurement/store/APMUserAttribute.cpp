/*
 * Builds a user property from checked input and turns it into its upload message. initWithOrigin()
 * tests the name, the value and the set time in that order and constructs the object only when all
 * three pass. The time test uses the same conversion as protoUserAttribute(), so a time accepted
 * there can also be uploaded. The public constructor makes none of these tests.
 */
#include "measurement/store/APMUserAttribute.h"

#include <cmath>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "platform/nano/NanoRuntime.h"

std::optional<int64_t> APMMillisecondsFromSeconds(double seconds) {
  double millis = seconds * 1000;
  // -2^63 fits, 2^63 does not; both are exact doubles.
  if (!std::isfinite(millis) || millis < -9223372036854775808.0 ||
      millis >= 9223372036854775808.0) {
    return std::nullopt;
  }
  // Drops the fraction: 1.2345 seconds give 1234.5 and then 1234. The range check has to come
  // first, as casting a double that does not fit is undefined.
  return static_cast<int64_t>(millis);
}

std::shared_ptr<APMUserAttribute> APMUserAttribute::initWithOrigin(std::string_view origin,
                                                                   std::string_view name,
                                                                   APMValuePtr value,
                                                                   double lastSetTimestamp) {
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(APMObject(name))) return nullptr;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(APMObject(value), name)) {
    return nullptr;
  }
  if (!APMMillisecondsFromSeconds(lastSetTimestamp)) {
    APMMonitor::shared()->logWithLevel(1, 35004,
                                       "User property set time is not a valid time. Name, set time",
                                       std::string(name), lastSetTimestamp);
    return nullptr;
  }
  return std::make_shared<APMUserAttribute>(std::string(origin), std::string(name),
                                            std::move(value), lastSetTimestamp);
}

bool APMUserAttribute::isPublic() const {
  // front() is undefined on an empty string, so the empty test must stay first.
  return !name_.empty() && name_.front() != '_';
}

std::shared_ptr<APMPBUserAttribute> APMUserAttribute::protoUserAttribute() const {
  auto proto = APMPBUserAttribute::initWithMessageInfo();
  NanoSetString(proto.get(), APMPBUserAttribute::kName, name_);
  // Dereferences the value, so it must not be null here.
  if (value_->isDouble()) {
    NanoSetDouble(proto.get(), APMPBUserAttribute::kDoubleValue, value_->doubleValue());
  } else if (value_->isInt64()) {
    NanoSetInt64(proto.get(), APMPBUserAttribute::kIntValue, value_->int64Value());
  } else if (auto text = value_->stringValue()) {
    NanoSetString(proto.get(), APMPBUserAttribute::kStringValue, *text);
  }
  // Zero is written only for an object constructed directly with a time that does not convert.
  NanoSetInt64(proto.get(), APMPBUserAttribute::kSetTimestampMillis,
               APMMillisecondsFromSeconds(lastSetTimestamp_).value_or(0));
  return proto;
}
