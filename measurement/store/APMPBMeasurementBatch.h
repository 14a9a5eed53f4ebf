// APMPBMeasurementBatch: the "MeasurementBatch" message of the measurement engine's upload batch.
// One upload body: the queued bundles in queue order.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBMeasurementBatchSchema;

class APMPBMeasurementBatch : public APMPBMessage<APMPBMeasurementBatch> {
 public:
  enum Slot : int32_t {
    kBundles = 0,  // bundles, tag 1, repeated
    kSlotCount = 1,
  };

  APMPBMeasurementBatch() : APMPBMessage(kAPMPBMeasurementBatchSchema) {}
};
