// APMPBUserAttribute: the "UserAttribute" message of the measurement engine's upload batch.
// One user property of a bundle: name, one value field and when it was set.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBUserAttributeSchema;

class APMPBUserAttribute : public APMPBMessage<APMPBUserAttribute> {
 public:
  enum Slot : int32_t {
    kSetTimestampMillis = 0,  // set_timestamp_millis, tag 1
    kName = 1,                // name, tag 2
    kStringValue = 2,         // string_value, tag 3
    kIntValue = 3,            // int_value, tag 4
    kFloatValue = 4,          // float_value, tag 5
    kDoubleValue = 5,         // double_value, tag 6
    kSlotCount = 6,
  };

  APMPBUserAttribute() : APMPBMessage(kAPMPBUserAttributeSchema) {}
};
