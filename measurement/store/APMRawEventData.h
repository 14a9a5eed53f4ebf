// APMRawEventData: one stored raw event with its row ID (0 before it is
// stored) and the fingerprint of the bundle metadata it was stored under.
// initWithRawEvent() answers null, logged, for no event (28000) or a
// negative row ID (28001). Never changes after construction.
#pragma once

#include <cstdint>
#include <memory>

#include "measurement/store/APMEvent.h"

class APMRawEventData {
 public:
  static std::shared_ptr<APMRawEventData> initWithRawEvent(std::shared_ptr<APMEvent> rawEvent,
                                                           int64_t rowID,
                                                           int64_t metadataFingerprint);

  const std::shared_ptr<APMEvent>& rawEvent() const { return rawEvent_; }
  int64_t rowID() const { return rowID_; }
  int64_t metadataFingerprint() const { return metadataFingerprint_; }

  APMRawEventData(std::shared_ptr<APMEvent> rawEvent, int64_t rowID, int64_t metadataFingerprint)
      : rawEvent_(std::move(rawEvent)), rowID_(rowID), metadataFingerprint_(metadataFingerprint) {}

 private:
  std::shared_ptr<APMEvent> rawEvent_;
  int64_t rowID_;
  int64_t metadataFingerprint_;
};
