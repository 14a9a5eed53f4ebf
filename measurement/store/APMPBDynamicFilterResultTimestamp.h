// APMPBDynamicFilterResultTimestamp: the "DynamicFilterResultTimestamp" message of the measurement
// engine's upload batch. The latest match time of one dynamic filter.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBDynamicFilterResultTimestampSchema;

class APMPBDynamicFilterResultTimestamp : public APMPBMessage<APMPBDynamicFilterResultTimestamp> {
 public:
  enum Slot : int32_t {
    kFilterId = 0,   // filter_id, tag 1
    kTimestamp = 1,  // timestamp, tag 2
    kSlotCount = 2,
  };

  APMPBDynamicFilterResultTimestamp() : APMPBMessage(kAPMPBDynamicFilterResultTimestampSchema) {}
};
