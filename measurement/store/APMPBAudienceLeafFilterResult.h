// APMPBAudienceLeafFilterResult: the "AudienceLeafFilterResult" message of the measurement engine's
// upload batch. One audience's current and previous filter results.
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

extern const NanoSchema kAPMPBAudienceLeafFilterResultSchema;

class APMPBAudienceLeafFilterResult : public NanoMessage {
 public:
  enum Slot : int32_t {
    kAudienceId = 0,    // audience_id, tag 1
    kCurrentData = 1,   // current_data, tag 2
    kPreviousData = 2,  // previous_data, tag 3
    kNewAudience = 3,   // new_audience, tag 4
    kSlotCount = 4,
  };

  APMPBAudienceLeafFilterResult() : NanoMessage(kAPMPBAudienceLeafFilterResultSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBAudienceLeafFilterResult> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBAudienceLeafFilterResult>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBAudienceLeafFilterResult> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBAudienceLeafFilterResult>(buffer);
  }
};
