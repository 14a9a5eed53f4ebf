// APMPBStringFilter: the "StringFilter" message of the measurement engine's server configuration.
// A string match: kind, expression, case rule and list.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBStringFilterSchema;

class APMPBStringFilter : public APMPBMessage<APMPBStringFilter> {
 public:
  enum Slot : int32_t {
    kMatchType = 0,       // match_type, tag 1
    kExpression = 1,      // expression, tag 2
    kCaseSensitive = 2,   // case_sensitive, tag 3
    kExpressionList = 3,  // expression_list, tag 4, repeated
    kSlotCount = 4,
  };

  APMPBStringFilter() : APMPBMessage(kAPMPBStringFilterSchema) {}
};
