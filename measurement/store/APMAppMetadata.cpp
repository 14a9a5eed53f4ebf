/*
 * Keeps the bundle index in range at both ends: the factory refuses a negative start, and the
 * increment wraps to 0.
 */
#include "measurement/store/APMAppMetadata.h"

#include <limits>

#include "measurement/runtime/APMMonitor.h"

std::shared_ptr<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(
    int32_t lastBundleIndex, double lastBundleStartTimestamp, double lastBundleEndTimestamp) {
  if (lastBundleIndex < 0) {
    APMMonitor::shared()->logWithLevel(
        4, 4000, "Failed to create app metadata object. Received negative last bundle index.");
    return nullptr;
  }
  return std::make_shared<APMAppMetadata>(lastBundleIndex, lastBundleStartTimestamp,
                                          lastBundleEndTimestamp);
}

void APMAppMetadata::incrementLastBundleIndex() {
  // Tested before adding, because signed overflow is undefined in C++: 2147483646 still becomes
  // 2147483647, and the call after that gives 0.
  if (lastBundleIndex_ == std::numeric_limits<int32_t>::max()) {
    lastBundleIndex_ = 0;
    APMMonitor::shared()->logWithLevel(4, 4001, "Bundle index overflow. Bundle index reset to 0.");
    return;
  }
  ++lastBundleIndex_;
}
