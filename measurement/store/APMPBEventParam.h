// APMPBEventParam: the "EventParam" message of the measurement engine's upload batch.
// One event parameter: a name and one value field.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBEventParamSchema;

class APMPBEventParam : public APMPBMessage<APMPBEventParam> {
 public:
  enum Slot : int32_t {
    kName = 0,         // name, tag 1
    kStringValue = 1,  // string_value, tag 2
    kIntValue = 2,     // int_value, tag 3
    kFloatValue = 3,   // float_value, tag 4
    kDoubleValue = 4,  // double_value, tag 5
    kSlotCount = 5,
  };

  APMPBEventParam() : APMPBMessage(kAPMPBEventParamSchema) {}
};
