// APMPBEventFilter: the "EventFilter" message of the measurement engine's server configuration.
// An audience filter on an event: its parameter filters and count filter.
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

extern const NanoSchema kAPMPBEventFilterSchema;

class APMPBEventFilter : public NanoMessage {
 public:
  enum Slot : int32_t {
    kFilterId = 0,          // filter_id, tag 1
    kEventName = 1,         // event_name, tag 2
    kFilters = 2,           // filters, tag 3, repeated
    kField4 = 3,            // field_4, tag 4
    kEventCountFilter = 4,  // event_count_filter, tag 5
    kDynamic = 5,           // dynamic, tag 6
    kSequence = 6,          // sequence, tag 7
    kSessionScoped = 7,     // session_scoped, tag 8
    kSlotCount = 8,
  };

  APMPBEventFilter() : NanoMessage(kAPMPBEventFilterSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBEventFilter> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBEventFilter>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBEventFilter> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBEventFilter>(buffer);
  }
};
