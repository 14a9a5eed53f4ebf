// APMPBAudience: the "Audience" message of the measurement engine's server configuration.
// One audience definition with its property and event filters.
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

extern const NanoSchema kAPMPBAudienceSchema;

class APMPBAudience : public NanoMessage {
 public:
  enum Slot : int32_t {
    kAudienceId = 0,       // audience_id, tag 1
    kPropertyFilters = 1,  // property_filters, tag 2, repeated
    kEventFilters = 2,     // event_filters, tag 3, repeated
    kField4 = 3,           // field_4, tag 4
    kField5 = 4,           // field_5, tag 5
    kSlotCount = 5,
  };

  APMPBAudience() : NanoMessage(kAPMPBAudienceSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBAudience> initWithMessageInfo(const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBAudience>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBAudience> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBAudience>(buffer);
  }
};
