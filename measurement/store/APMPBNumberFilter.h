// APMPBNumberFilter: the "NumberFilter" message of the measurement engine's server configuration.
// A numeric comparison; the comparison values travel as decimal text.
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

extern const NanoSchema kAPMPBNumberFilterSchema;

class APMPBNumberFilter : public NanoMessage {
 public:
  enum Slot : int32_t {
    kComparisonType = 0,   // comparison_type, tag 1
    kMatchAsFloat = 1,     // match_as_float, tag 2
    kComparisonValue = 2,  // comparison_value, tag 3
    kComparisonMin = 3,    // comparison_min, tag 4
    kComparisonMax = 4,    // comparison_max, tag 5
    kSlotCount = 5,
  };

  APMPBNumberFilter() : NanoMessage(kAPMPBNumberFilterSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBNumberFilter> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBNumberFilter>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBNumberFilter> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBNumberFilter>(buffer);
  }
};
