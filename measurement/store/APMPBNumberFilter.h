// APMPBNumberFilter: the "NumberFilter" message of the measurement engine's server configuration.
// A numeric comparison; the comparison values travel as decimal text.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBNumberFilterSchema;

class APMPBNumberFilter : public APMPBMessage<APMPBNumberFilter> {
 public:
  enum Slot : int32_t {
    kComparisonType = 0,   // comparison_type, tag 1
    kMatchAsFloat = 1,     // match_as_float, tag 2
    kComparisonValue = 2,  // comparison_value, tag 3
    kComparisonMin = 3,    // comparison_min, tag 4
    kComparisonMax = 4,    // comparison_max, tag 5
    kSlotCount = 5,
  };

  APMPBNumberFilter() : APMPBMessage(kAPMPBNumberFilterSchema) {}
};
