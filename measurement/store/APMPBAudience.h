// APMPBAudience: the "Audience" message of the measurement engine's server configuration.
// One audience definition with its property and event filters.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBAudienceSchema;

class APMPBAudience : public APMPBMessage<APMPBAudience> {
 public:
  enum Slot : int32_t {
    kAudienceId = 0,       // audience_id, tag 1
    kPropertyFilters = 1,  // property_filters, tag 2, repeated
    kEventFilters = 2,     // event_filters, tag 3, repeated
    kField4 = 3,           // field_4, tag 4
    kField5 = 4,           // field_5, tag 5
    kSlotCount = 5,
  };

  APMPBAudience() : APMPBMessage(kAPMPBAudienceSchema) {}
};
