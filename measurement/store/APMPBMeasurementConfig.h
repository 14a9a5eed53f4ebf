// APMPBMeasurementConfig: the "MeasurementConfig" message of the measurement engine's server
// configuration. The server configuration: version, app IDs, settings, per-event settings and
// audiences.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBMeasurementConfigSchema;

class APMPBMeasurementConfig : public APMPBMessage<APMPBMeasurementConfig> {
 public:
  enum Slot : int32_t {
    kConfigVersion = 0,  // config_version, tag 1
    kVizAppId = 1,       // viz_app_id, tag 2
    kField3 = 2,         // field_3, tag 3
    kSettings = 3,       // settings, tag 4, repeated
    kEventConfig = 4,    // event_config, tag 5, repeated
    kAudiences = 5,      // audiences, tag 6, repeated
    kRudidAppId = 6,     // rudid_app_id, tag 7
    kField8 = 7,         // field_8, tag 8
    kSlotCount = 8,
  };

  APMPBMeasurementConfig() : APMPBMessage(kAPMPBMeasurementConfigSchema) {}
};
