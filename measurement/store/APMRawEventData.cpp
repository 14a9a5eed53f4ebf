/*
 * Builds raw event records behind two checks, event first and row ID second, so a call that fails
 * both logs only 28000.
 */
#include "measurement/store/APMRawEventData.h"

#include "measurement/runtime/APMMonitor.h"

std::shared_ptr<APMRawEventData> APMRawEventData::initWithRawEvent(
    std::shared_ptr<APMEvent> rawEvent, int64_t rowID, int64_t metadataFingerprint) {
  if (!rawEvent) {
    APMMonitor::shared()->logWithLevel(
        4, 28000, "Failed to create raw event data. Received invalid raw event.");
    return nullptr;
  }
  // Zero passes, since an event not yet stored has that row ID.
  if (rowID < 0) {
    APMMonitor::shared()->logWithLevel(
        4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID", rowID);
    return nullptr;
  }
  return std::make_shared<APMRawEventData>(std::move(rawEvent), rowID, metadataFingerprint);
}
