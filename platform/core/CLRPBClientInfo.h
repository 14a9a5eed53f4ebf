// CLRPBClientInfo: the "ClientInfo" record of the zovozuro and diagnostics family.
// Who sends a LogRequest: the client type and the phone's description.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. A
// record object owns its info (see NanoMessage.h): infos given to it are
// copied, and initWithMessageInfo() refuses another record's info.
#pragma once

#include <memory>

#include "platform/nano/NanoMessage.h"
#include "os/foundation/Value.h"

extern const NanoSchema kCLRPBClientInfoSchema;

class CLRPBClientInfo : public NanoMessage {
 public:
  enum Slot : int32_t {
    kClientType = 0,     // client_type
    kField6 = 1,         // field6
    kField7 = 2,         // field7
    kIosClientInfo = 3,  // ios_client_info
    kSlotCount = 4,
  };

  CLRPBClientInfo() : NanoMessage(kCLRPBClientInfoSchema) {}
  // A deep copy of `info`, an empty record for nullptr, null for another
  // record's info.
  static std::shared_ptr<CLRPBClientInfo> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<CLRPBClientInfo>(info);
  }
  // The decoded record, or null when the bytes do not decode.
  static std::shared_ptr<CLRPBClientInfo> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<CLRPBClientInfo>(buffer);
  }
};
