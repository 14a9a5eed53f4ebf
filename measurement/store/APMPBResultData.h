// APMPBResultData: the "ResultData" message of the measurement engine's upload batch.
// The filter results of one audience: status and result bit words and the
// match times of dynamic and sequence filters.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBResultDataSchema;

class APMPBResultData : public APMPBMessage<APMPBResultData> {
 public:
  enum Slot : int32_t {
    kStatus = 0,                    // status, tag 1, repeated
    kResults = 1,                   // results, tag 2, repeated
    kDynamicFilterTimestamps = 2,   // dynamic_filter_timestamps, tag 3, repeated
    kSequenceFilterTimestamps = 3,  // sequence_filter_timestamps, tag 4, repeated
    kSlotCount = 4,
  };

  APMPBResultData() : APMPBMessage(kAPMPBResultDataSchema) {}
};
