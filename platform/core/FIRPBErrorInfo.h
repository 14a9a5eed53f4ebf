// FIRPBErrorInfo: the "ErrorInfo" record of the zovozuro and diagnostics family.
// An error as the diagnostics record carries it: a flag, the code and the
// domain.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. A
// record object owns its info (see NanoMessage.h): infos given to it are
// copied, and initWithMessageInfo() refuses another record's info.
#pragma once

#include <memory>

#include "platform/nano/NanoMessage.h"
#include "os/foundation/Value.h"

extern const NanoSchema kFIRPBErrorInfoSchema;

class FIRPBErrorInfo : public NanoMessage {
 public:
  enum Slot : int32_t {
    kErrorFlag = 0,    // error_flag
    kErrorCode = 1,    // error_code
    kErrorDomain = 2,  // error_domain
    kSlotCount = 3,
  };

  FIRPBErrorInfo() : NanoMessage(kFIRPBErrorInfoSchema) {}
  // A deep copy of `info`, an empty record for nullptr, null for another
  // record's info.
  static std::shared_ptr<FIRPBErrorInfo> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<FIRPBErrorInfo>(info);
  }
  // The decoded record, or null when the bytes do not decode.
  static std::shared_ptr<FIRPBErrorInfo> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<FIRPBErrorInfo>(buffer);
  }
};
