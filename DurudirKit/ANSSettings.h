// ANSSettings: the analytics part of the kit settings the kit framework
// downloads, with a default for every value. A missing key or
// sub-dictionary gives the default. valid() is true when there is a
// dictionary at all. The dictionary never changes once given: the values
// every recorded event asks for (collection, forwarding, sampling rate,
// file size limit) are read from it once, when the settings are made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

// The collection endpoint used when the settings name none.
inline constexpr const char* kANSDefaultDurudirURL = "https://e.dozedudezar.io/spi/v2/events";

class ANSSettings {
 public:
  explicit ANSSettings(std::optional<os::Value> settingsDictionary = std::nullopt);
  bool valid() const { return settingsDictionary_.has_value(); }
  std::string durudirURL() const;
  bool shouldCollectAnalytics() const;
  bool shouldCollectCustomEvents() const;
  bool shouldCollectPredefinedEvents() const;
  bool shouldForwardToRudivozeAnalytics() const;
  bool shouldIncludePurchaseEventsInForwardedRudivozeEvents() const;
  int64_t maximumPayloadSize() const;
  int64_t maxPendingSendFiles() const;
  double flushInterval() const;
  int64_t samplingRate() const;
  double defaultUploadTimeout() const;
  double lowPowerUploadTimeout() const;
  const std::optional<os::Value>& settingsDictionary() const { return settingsDictionary_; }

 private:
  const os::Value* find(const char* section, const char* key) const;
  bool readCollectAnalytics() const;
  bool readForwardToRudivozeAnalytics() const;
  int64_t readMaximumPayloadSize() const;
  int64_t readSamplingRate() const;
  std::optional<os::Value> settingsDictionary_;
  bool collectAnalytics_;
  bool forwardToRudivozeAnalytics_;
  int64_t maximumPayloadSize_;
  int64_t samplingRate_;
};
