// CLRPBLogRequest: the "LogRequest" record of the zovozuro and diagnostics family.
// One upload to the zovozuro endpoint: the sender, the log source and the
// whole event file as one serialized element.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. A
// record object owns its info (see NanoMessage.h): infos given to it are
// copied, and initWithMessageInfo() refuses another record's info.
#pragma once

#include <memory>

#include "platform/nano/NanoMessage.h"
#include "os/foundation/Value.h"

extern const NanoSchema kCLRPBLogRequestSchema;

class CLRPBLogRequest : public NanoMessage {
 public:
  enum Slot : int32_t {
    kRequestTimeMs = 0,        // request_time_ms
    kRequestUptimeMs = 1,      // request_uptime_ms
    kClientInfo = 2,           // client_info
    kLogSource = 3,            // log_source
    kField6 = 4,               // field6
    kSessionCookie = 5,        // session_cookie
    kLogEvent = 6,             // log_event
    kSerializedLogEvents = 7,  // serialized_log_events
    kField10 = 8,              // field10
    kSlotCount = 9,
  };

  CLRPBLogRequest() : NanoMessage(kCLRPBLogRequestSchema) {}
  // A deep copy of `info`, an empty record for nullptr, null for another
  // record's info.
  static std::shared_ptr<CLRPBLogRequest> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<CLRPBLogRequest>(info);
  }
  // The decoded record, or null when the bytes do not decode.
  static std::shared_ptr<CLRPBLogRequest> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<CLRPBLogRequest>(buffer);
  }
};
