// APMPBUserAttribute: the "UserAttribute" message of the measurement engine's upload batch.
// One user property of a bundle: name, one value field and when it was set.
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

extern const NanoSchema kAPMPBUserAttributeSchema;

class APMPBUserAttribute : public NanoMessage {
 public:
  enum Slot : int32_t {
    kSetTimestampMillis = 0,  // set_timestamp_millis, tag 1
    kName = 1,                // name, tag 2
    kStringValue = 2,         // string_value, tag 3
    kIntValue = 3,            // int_value, tag 4
    kFloatValue = 4,          // float_value, tag 5
    kDoubleValue = 5,         // double_value, tag 6
    kSlotCount = 6,
  };

  APMPBUserAttribute() : NanoMessage(kAPMPBUserAttributeSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBUserAttribute> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBUserAttribute>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBUserAttribute> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBUserAttribute>(buffer);
  }
};
