// APMPBMeasurementConfig: the "MeasurementConfig" message of the measurement engine's server
// configuration. The server configuration: version, app IDs, settings, per-event settings and
// audiences.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. A
// message object owns its info (see NanoMessage.h): infos given to it are
// copied, initWithMessageInfo() refuses another message's info, and
// initWithBuffer() answers null, with one "<ERROR> " line on standard output,
// for bytes that do not decode.
#pragma once

#include <memory>

#include "os/foundation/Value.h"
#include "platform/nano/NanoMessage.h"

extern const NanoSchema kAPMPBMeasurementConfigSchema;

class APMPBMeasurementConfig : public NanoMessage {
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

  APMPBMeasurementConfig() : NanoMessage(kAPMPBMeasurementConfigSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBMeasurementConfig> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBMeasurementConfig>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBMeasurementConfig> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBMeasurementConfig>(buffer);
  }
};
