// APMPBEventParam: the "EventParam" message of the measurement engine's upload batch.
// One event parameter: a name and one value field.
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

extern const NanoSchema kAPMPBEventParamSchema;

class APMPBEventParam : public NanoMessage {
 public:
  enum Slot : int32_t {
    kName = 0,         // name, tag 1
    kStringValue = 1,  // string_value, tag 2
    kIntValue = 2,     // int_value, tag 3
    kFloatValue = 3,   // float_value, tag 4
    kDoubleValue = 4,  // double_value, tag 5
    kSlotCount = 5,
  };

  APMPBEventParam() : NanoMessage(kAPMPBEventParamSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBEventParam> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBEventParam>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBEventParam> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBEventParam>(buffer);
  }
};
