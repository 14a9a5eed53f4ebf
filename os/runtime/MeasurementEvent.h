// os::runtime::MeasurementEvent: the read-only view of one measurement event
// that the measurement engine hands to the listeners other components add
// through its class table entry: the event's name (none for an event without
// one) and its parameters, each a typed value. Plain data, so a listener
// never links the engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace os::runtime {

struct MeasurementValue {
  // 0 double, 1 signed 64-bit integer, 2 string; other values are unknown.
  int64_t valueType = 0;
  double doubleValue = 0;
  int64_t int64Value = 0;
  std::string stringValue;
};

struct MeasurementEvent {
  std::optional<std::string> name;
  std::map<std::string, MeasurementValue> parameters;
};

}  // namespace os::runtime
