// APMAppMetadata: the bundle bookkeeping of the measurement database's
// "app_metadata" row: the index of the last upload bundle made and the time
// span (seconds since 1970) of that bundle's events.
//
// What a caller may rely on:
//  - initWithLastBundleIndex() answers null, with warning 4000, for a negative
//    index; the index is never negative afterwards.
//  - incrementLastBundleIndex() counts on by one; after 2147483647 the next
//    value is 0, with warning 4001.
// Made, changed and stored within one step on the worker queue.
#pragma once

#include <cstdint>
#include <memory>

class APMAppMetadata {
 public:
  static std::shared_ptr<APMAppMetadata> initWithLastBundleIndex(int32_t lastBundleIndex,
                                                                 double lastBundleStartTimestamp,
                                                                 double lastBundleEndTimestamp);

  void incrementLastBundleIndex();
  int32_t lastBundleIndex() const { return lastBundleIndex_; }
  double lastBundleStartTimestamp() const { return lastBundleStartTimestamp_; }
  void setLastBundleStartTimestamp(double t) { lastBundleStartTimestamp_ = t; }
  double lastBundleEndTimestamp() const { return lastBundleEndTimestamp_; }
  void setLastBundleEndTimestamp(double t) { lastBundleEndTimestamp_ = t; }

  APMAppMetadata(int32_t lastBundleIndex, double start, double end)
      : lastBundleIndex_(lastBundleIndex),
        lastBundleStartTimestamp_(start),
        lastBundleEndTimestamp_(end) {}

 private:
  int32_t lastBundleIndex_;
  double lastBundleStartTimestamp_;
  double lastBundleEndTimestamp_;
};
