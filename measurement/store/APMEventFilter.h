// APMEventFilter: one stored audience filter on an event: its audience and
// filter IDs, the event name, the encoded filter message and whether it is
// session-scoped. A plain record holding its own copies; no checks.
#pragma once

#include <cstdint>
#include <string>

#include "os/foundation/Value.h"

class APMEventFilter {
 public:
  APMEventFilter(int32_t audienceID, int32_t filterID, std::string eventName, os::Data data,
                 bool sessionScoped)
      : audienceID_(audienceID),
        filterID_(filterID),
        eventName_(std::move(eventName)),
        data_(std::move(data)),
        sessionScoped_(sessionScoped) {}

  int32_t audienceID() const { return audienceID_; }
  int32_t filterID() const { return filterID_; }
  const std::string& eventName() const { return eventName_; }
  const os::Data& data() const { return data_; }
  bool isSessionScoped() const { return sessionScoped_; }

 private:
  int32_t audienceID_;
  int32_t filterID_;
  std::string eventName_;
  os::Data data_;
  bool sessionScoped_;
};
