// APMPBAudienceLeafFilterResult: the "AudienceLeafFilterResult" message of the measurement engine's
// upload batch. One audience's current and previous filter results.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBAudienceLeafFilterResultSchema;

class APMPBAudienceLeafFilterResult : public APMPBMessage<APMPBAudienceLeafFilterResult> {
 public:
  enum Slot : int32_t {
    kAudienceId = 0,    // audience_id, tag 1
    kCurrentData = 1,   // current_data, tag 2
    kPreviousData = 2,  // previous_data, tag 3
    kNewAudience = 3,   // new_audience, tag 4
    kSlotCount = 4,
  };

  APMPBAudienceLeafFilterResult() : APMPBMessage(kAPMPBAudienceLeafFilterResultSchema) {}
};
