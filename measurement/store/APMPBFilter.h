// APMPBFilter: the "Filter" message of the measurement engine's server configuration.
// A value filter: a string or a number filter, optionally inverted.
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

extern const NanoSchema kAPMPBFilterSchema;

class APMPBFilter : public NanoMessage {
 public:
  enum Slot : int32_t {
    kStringFilter = 0,  // string_filter, tag 1
    kNumberFilter = 1,  // number_filter, tag 2
    kComplement = 2,    // complement, tag 3
    kParamName = 3,     // param_name, tag 4
    kSlotCount = 4,
  };

  APMPBFilter() : NanoMessage(kAPMPBFilterSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBFilter> initWithMessageInfo(const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBFilter>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBFilter> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBFilter>(buffer);
  }
};
