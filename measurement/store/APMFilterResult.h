// APMFilterResult: the current and previous encoded filter results of one
// audience, as stored. A plain record holding its own copies; no checks.
#pragma once

#include <cstdint>

#include "os/foundation/Value.h"

class APMFilterResult {
 public:
  APMFilterResult(int32_t audienceID, os::Data currentResults, os::Data previousResults)
      : audienceID_(audienceID),
        currentResults_(std::move(currentResults)),
        previousResults_(std::move(previousResults)) {}

  int32_t audienceID() const { return audienceID_; }
  const os::Data& currentResults() const { return currentResults_; }
  const os::Data& previousResults() const { return previousResults_; }

 private:
  int32_t audienceID_;
  os::Data currentResults_;
  os::Data previousResults_;
};
