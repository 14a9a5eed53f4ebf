// APMPropertyFilter: one stored audience filter on a user property: its
// audience and filter IDs, the property name, the encoded filter message and
// whether it is session-scoped. A plain record holding its own copies; no
// checks.
#pragma once

#include <cstdint>
#include <string>

#include "os/foundation/Value.h"

class APMPropertyFilter {
 public:
  APMPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName, os::Data data,
                    bool sessionScoped)
      : audienceID_(audienceID),
        filterID_(filterID),
        propertyName_(std::move(propertyName)),
        data_(std::move(data)),
        sessionScoped_(sessionScoped) {}

  int32_t audienceID() const { return audienceID_; }
  int32_t filterID() const { return filterID_; }
  const std::string& propertyName() const { return propertyName_; }
  const os::Data& data() const { return data_; }
  bool isSessionScoped() const { return sessionScoped_; }

 private:
  int32_t audienceID_;
  int32_t filterID_;
  std::string propertyName_;
  os::Data data_;
  bool sessionScoped_;
};
