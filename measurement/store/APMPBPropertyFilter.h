// APMPBPropertyFilter: the "PropertyFilter" message of the measurement engine's server
// configuration. An audience filter on a user property.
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

extern const NanoSchema kAPMPBPropertyFilterSchema;

class APMPBPropertyFilter : public NanoMessage {
 public:
  enum Slot : int32_t {
    kFilterId = 0,       // filter_id, tag 1
    kPropertyName = 1,   // property_name, tag 2
    kFilter = 2,         // filter, tag 3
    kDynamic = 3,        // dynamic, tag 4
    kSequence = 4,       // sequence, tag 5
    kSessionScoped = 5,  // session_scoped, tag 6
    kSlotCount = 6,
  };

  APMPBPropertyFilter() : NanoMessage(kAPMPBPropertyFilterSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBPropertyFilter> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBPropertyFilter>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBPropertyFilter> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBPropertyFilter>(buffer);
  }
};
