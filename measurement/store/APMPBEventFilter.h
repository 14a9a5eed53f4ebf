// APMPBEventFilter: the "EventFilter" message of the measurement engine's server configuration.
// An audience filter on an event: its parameter filters and count filter.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBEventFilterSchema;

class APMPBEventFilter : public APMPBMessage<APMPBEventFilter> {
 public:
  enum Slot : int32_t {
    kFilterId = 0,          // filter_id, tag 1
    kEventName = 1,         // event_name, tag 2
    kFilters = 2,           // filters, tag 3, repeated
    kField4 = 3,            // field_4, tag 4
    kEventCountFilter = 4,  // event_count_filter, tag 5
    kDynamic = 5,           // dynamic, tag 6
    kSequence = 6,          // sequence, tag 7
    kSessionScoped = 7,     // session_scoped, tag 8
    kSlotCount = 8,
  };

  APMPBEventFilter() : APMPBMessage(kAPMPBEventFilterSchema) {}
};
