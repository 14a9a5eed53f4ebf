// APMPBPropertyFilter: the "PropertyFilter" message of the measurement engine's server
// configuration. An audience filter on a user property.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBPropertyFilterSchema;

class APMPBPropertyFilter : public APMPBMessage<APMPBPropertyFilter> {
 public:
  enum Slot : int32_t {
    kFilterId = 0,       // filter_id, tag 1
    kPropertyName = 1,   // property_name, tag 2
    kFilter = 2,         // filter, tag 3
    kDynamic = 3,        // dynamic, tag 4
    kSequence = 4,       // sequence, tag 5
    kSessionScoped = 5,  // session_scoped, tag 6
    kSlotCount = 6,
  };

  APMPBPropertyFilter() : APMPBMessage(kAPMPBPropertyFilterSchema) {}
};
