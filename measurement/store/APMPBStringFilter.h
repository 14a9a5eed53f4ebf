// APMPBStringFilter: the "StringFilter" message of the measurement engine's server configuration.
// A string match: kind, expression, case rule and list.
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

extern const NanoSchema kAPMPBStringFilterSchema;

class APMPBStringFilter : public NanoMessage {
 public:
  enum Slot : int32_t {
    kMatchType = 0,       // match_type, tag 1
    kExpression = 1,      // expression, tag 2
    kCaseSensitive = 2,   // case_sensitive, tag 3
    kExpressionList = 3,  // expression_list, tag 4, repeated
    kSlotCount = 4,
  };

  APMPBStringFilter() : NanoMessage(kAPMPBStringFilterSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBStringFilter> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBStringFilter>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBStringFilter> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBStringFilter>(buffer);
  }
};
