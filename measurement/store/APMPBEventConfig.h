// APMPBEventConfig: the "EventConfig" message of the measurement engine's server configuration.
// The server settings of one event name.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBEventConfigSchema;

class APMPBEventConfig : public APMPBMessage<APMPBEventConfig> {
 public:
  enum Slot : int32_t {
    kName = 0,              // name, tag 1
    kBlacklisted = 1,       // blacklisted, tag 2
    kCustomConversion = 2,  // custom_conversion, tag 3
    kSamplingRate = 3,      // sampling_rate, tag 4
    kSlotCount = 4,
  };

  APMPBEventConfig() : APMPBMessage(kAPMPBEventConfigSchema) {}
};
