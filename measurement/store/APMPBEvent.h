// APMPBEvent: the "Event" message of the measurement engine's upload batch.
// One event on the wire and in a raw event row: name, times in milliseconds
// and parameters.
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

extern const NanoSchema kAPMPBEventSchema;

class APMPBEvent : public NanoMessage {
 public:
  enum Slot : int32_t {
    kParams = 0,                   // params, tag 1, repeated
    kName = 1,                     // name, tag 2
    kTimestampMillis = 2,          // timestamp_millis, tag 3
    kPreviousTimestampMillis = 3,  // previous_timestamp_millis, tag 4
    kField5 = 4,                   // field_5, tag 5
    kSlotCount = 5,
  };

  APMPBEvent() : NanoMessage(kAPMPBEventSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBEvent> initWithMessageInfo(const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBEvent>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBEvent> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBEvent>(buffer);
  }
};
