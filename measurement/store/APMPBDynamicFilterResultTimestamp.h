// APMPBDynamicFilterResultTimestamp: the "DynamicFilterResultTimestamp" message of the measurement
// engine's upload batch. The latest match time of one dynamic filter.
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

extern const NanoSchema kAPMPBDynamicFilterResultTimestampSchema;

class APMPBDynamicFilterResultTimestamp : public NanoMessage {
 public:
  enum Slot : int32_t {
    kFilterId = 0,   // filter_id, tag 1
    kTimestamp = 1,  // timestamp, tag 2
    kSlotCount = 2,
  };

  APMPBDynamicFilterResultTimestamp() : NanoMessage(kAPMPBDynamicFilterResultTimestampSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBDynamicFilterResultTimestamp> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBDynamicFilterResultTimestamp>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBDynamicFilterResultTimestamp> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBDynamicFilterResultTimestamp>(buffer);
  }
};
