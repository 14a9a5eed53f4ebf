// APMPBSequenceFilterResultTimestamp: the "SequenceFilterResultTimestamp" message of the
// measurement engine's upload batch. The match times of one sequence filter.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBSequenceFilterResultTimestampSchema;

class APMPBSequenceFilterResultTimestamp : public APMPBMessage<APMPBSequenceFilterResultTimestamp> {
 public:
  enum Slot : int32_t {
    kFilterId = 0,        // filter_id, tag 1
    kEvalTimestamps = 1,  // eval_timestamps, tag 2, repeated
    kSlotCount = 2,
  };

  APMPBSequenceFilterResultTimestamp() : APMPBMessage(kAPMPBSequenceFilterResultTimestampSchema) {}
};
