// APMPBResultData: the "ResultData" message of the measurement engine's upload batch.
// The filter results of one audience: status and result bit words and the
// match times of dynamic and sequence filters.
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

extern const NanoSchema kAPMPBResultDataSchema;

class APMPBResultData : public NanoMessage {
 public:
  enum Slot : int32_t {
    kStatus = 0,                    // status, tag 1, repeated
    kResults = 1,                   // results, tag 2, repeated
    kDynamicFilterTimestamps = 2,   // dynamic_filter_timestamps, tag 3, repeated
    kSequenceFilterTimestamps = 3,  // sequence_filter_timestamps, tag 4, repeated
    kSlotCount = 4,
  };

  APMPBResultData() : NanoMessage(kAPMPBResultDataSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBResultData> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBResultData>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBResultData> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBResultData>(buffer);
  }
};
