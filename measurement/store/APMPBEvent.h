// APMPBEvent: the "Event" message of the measurement engine's upload batch.
// One event on the wire and in a raw event row: name, times in milliseconds
// and parameters.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBEventSchema;

class APMPBEvent : public APMPBMessage<APMPBEvent> {
 public:
  enum Slot : int32_t {
    kParams = 0,                   // params, tag 1, repeated
    kName = 1,                     // name, tag 2
    kTimestampMillis = 2,          // timestamp_millis, tag 3
    kPreviousTimestampMillis = 3,  // previous_timestamp_millis, tag 4
    kField5 = 4,                   // field_5, tag 5
    kSlotCount = 5,
  };

  APMPBEvent() : APMPBMessage(kAPMPBEventSchema) {}
};
