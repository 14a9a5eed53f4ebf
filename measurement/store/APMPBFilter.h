// APMPBFilter: the "Filter" message of the measurement engine's server configuration.
// A value filter: a string or a number filter, optionally inverted.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBFilterSchema;

class APMPBFilter : public APMPBMessage<APMPBFilter> {
 public:
  enum Slot : int32_t {
    kStringFilter = 0,  // string_filter, tag 1
    kNumberFilter = 1,  // number_filter, tag 2
    kComplement = 2,    // complement, tag 3
    kParamName = 3,     // param_name, tag 4
    kSlotCount = 4,
  };

  APMPBFilter() : APMPBMessage(kAPMPBFilterSchema) {}
};
