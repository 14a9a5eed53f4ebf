// ANSMetadataProviding: what leads an event file as its "metadata" line:
// the current run's facts (ANSMetadata) or those the previous run stored
// (ANSCrashMetadata). nullopt: no metadata, so nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

class ANSMetadataProviding {
 public:
  virtual ~ANSMetadataProviding() = default;
  virtual std::string eventName() const { return "metadata"; }
  virtual std::optional<os::Dictionary> dictionaryRepresentationWithStartTime(
      uint64_t startTime) const = 0;
};
