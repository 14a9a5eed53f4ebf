// APMInt64Object, APMStringObject: a measurement value as the facade takes
// an event parameter, made in one call.
#pragma once

#include <cstdint>
#include <string>

#include "measurement/store/APMEvent.h"
#include "measurement/store/APMValue.h"

inline APMObject APMInt64Object(int64_t value) {
  return APMObject(APMValuePtr(APMValue::initWithInt64(value)));
}

inline APMObject APMStringObject(const std::string& value) {
  return APMObject(APMValuePtr(APMValue::initWithString(APMObject(value))));
}
