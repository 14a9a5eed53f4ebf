// APMPBEventConfig: the "EventConfig" message of the measurement engine's server configuration.
// The server settings of one event name.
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

extern const NanoSchema kAPMPBEventConfigSchema;

class APMPBEventConfig : public NanoMessage {
 public:
  enum Slot : int32_t {
    kName = 0,              // name, tag 1
    kBlacklisted = 1,       // blacklisted, tag 2
    kCustomConversion = 2,  // custom_conversion, tag 3
    kSamplingRate = 3,      // sampling_rate, tag 4
    kSlotCount = 4,
  };

  APMPBEventConfig() : NanoMessage(kAPMPBEventConfigSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBEventConfig> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBEventConfig>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBEventConfig> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBEventConfig>(buffer);
  }
};
