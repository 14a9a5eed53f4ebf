// APMPBSetting: the "Setting" message of the measurement engine's server configuration.
// One name/value setting of the server configuration.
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

extern const NanoSchema kAPMPBSettingSchema;

class APMPBSetting : public NanoMessage {
 public:
  enum Slot : int32_t {
    kName = 0,   // name, tag 1
    kValue = 1,  // value, tag 2
    kSlotCount = 2,
  };

  APMPBSetting() : NanoMessage(kAPMPBSettingSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBSetting> initWithMessageInfo(const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBSetting>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBSetting> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBSetting>(buffer);
  }
};
