// CLRPBIosClientInfo: the "IosClientInfo" record of the zovozuro and diagnostics family.
// The phone side of ClientInfo: install identifier, system version and the
// app's build (all strings; slot n holds field n+1).
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. A
// record object owns its info (see NanoMessage.h): infos given to it are
// copied, and initWithMessageInfo() refuses another record's info.
#pragma once

#include <memory>

#include "platform/nano/NanoMessage.h"
#include "os/foundation/Value.h"

extern const NanoSchema kCLRPBIosClientInfoSchema;

class CLRPBIosClientInfo : public NanoMessage {
 public:
  enum Slot : int32_t {
    kField1 = 0,             // field1
    kInstallIdentifier = 1,  // install_identifier
    kField3 = 2,             // field3
    kOsVersion = 3,          // os_version
    kApplicationBuild = 4,   // application_build
    kField6 = 5,             // field6
    kField7 = 6,             // field7
    kField8 = 7,             // field8
    kSlotCount = 8,
  };

  CLRPBIosClientInfo() : NanoMessage(kCLRPBIosClientInfoSchema) {}
  // A deep copy of `info`, an empty record for nullptr, null for another
  // record's info.
  static std::shared_ptr<CLRPBIosClientInfo> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<CLRPBIosClientInfo>(info);
  }
  // The decoded record, or null when the bytes do not decode.
  static std::shared_ptr<CLRPBIosClientInfo> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<CLRPBIosClientInfo>(buffer);
  }
};
