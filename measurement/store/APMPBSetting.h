// APMPBSetting: the "Setting" message of the measurement engine's server configuration.
// One name/value setting of the server configuration.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBSettingSchema;

class APMPBSetting : public APMPBMessage<APMPBSetting> {
 public:
  enum Slot : int32_t {
    kName = 0,   // name, tag 1
    kValue = 1,  // value, tag 2
    kSlotCount = 2,
  };

  APMPBSetting() : APMPBMessage(kAPMPBSettingSchema) {}
};
