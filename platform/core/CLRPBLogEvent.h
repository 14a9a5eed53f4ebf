// CLRPBLogEvent: the "LogEvent" record of the zovozuro and diagnostics family.
// One stored event: its times and its payload (source_extension, an encoded
// ICoreConfiguration for the diagnostics reporter).
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. A
// record object owns its info (see NanoMessage.h): infos given to it are
// copied, and initWithMessageInfo() refuses another record's info.
#pragma once

#include <memory>

#include "platform/nano/NanoMessage.h"
#include "os/foundation/Value.h"

extern const NanoSchema kCLRPBLogEventSchema;

class CLRPBLogEvent : public NanoMessage {
 public:
  enum Slot : int32_t {
    kEventTimeMs = 0,      // event_time_ms
    kEventUptimeMs = 1,    // event_uptime_ms
    kField21 = 2,          // field21
    kField2 = 3,           // field2
    kField11 = 4,          // field11
    kField12 = 5,          // field12
    kField10 = 6,          // field10
    kField4 = 7,           // field4
    kSourceExtension = 8,  // source_extension
    kField8 = 9,           // field8
    kField13 = 10,         // field13
    kField14 = 11,         // field14
    kField15 = 12,         // field15
    kField18 = 13,         // field18
    kField24 = 14,         // field24
    kField19 = 15,         // field19
    kTestCode = 16,        // test_code
    kField22 = 17,         // field22
    kSlotCount = 18,
  };

  CLRPBLogEvent() : NanoMessage(kCLRPBLogEventSchema) {}
  // A deep copy of `info`, an empty record for nullptr, null for another
  // record's info.
  static std::shared_ptr<CLRPBLogEvent> initWithMessageInfo(const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<CLRPBLogEvent>(info);
  }
  // The decoded record, or null when the bytes do not decode.
  static std::shared_ptr<CLRPBLogEvent> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<CLRPBLogEvent>(buffer);
  }
};
