// APMPBMeasurementBatch: the "MeasurementBatch" message of the measurement engine's upload batch.
// One upload body: the queued bundles in queue order.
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

extern const NanoSchema kAPMPBMeasurementBatchSchema;

class APMPBMeasurementBatch : public NanoMessage {
 public:
  enum Slot : int32_t {
    kBundles = 0,  // bundles, tag 1, repeated
    kSlotCount = 1,
  };

  APMPBMeasurementBatch() : NanoMessage(kAPMPBMeasurementBatchSchema) {}
  // A deep copy of `info`, an empty message for nullptr, null for another
  // message's info.
  static std::shared_ptr<APMPBMeasurementBatch> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<APMPBMeasurementBatch>(info);
  }
  // The decoded message, or null when the bytes do not decode.
  static std::shared_ptr<APMPBMeasurementBatch> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<APMPBMeasurementBatch>(buffer);
  }
};
