// Small helpers of the engine around events: the parameters of an upload
// event message by name, a parameter map's text for log lines, 64-bit sums
// that saturate instead of overflowing, and which events the real-time limit
// counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/store/APMEvent.h"
#include "measurement/store/APMPBEvent.h"

// The integer value of the parameter `name`, or nothing when the event has
// no such parameter or it holds no integer.
std::optional<int64_t> APMEventMessageIntParameter(const APMPBEvent& event, std::string_view name);
std::optional<std::string> APMEventMessageStringParameter(const APMPBEvent& event,
                                                          std::string_view name);
bool APMEventMessageHasParameter(const APMPBEvent& event, std::string_view name);
// Appends an integer parameter; false (nothing changed) when one of that
// name exists already.
bool APMEventMessageAddIntParameter(APMPBEvent& event, std::string_view name, int64_t value);

// "{name: value, ...}" for log lines.
std::string APMParametersDescription(const APMParameters& parameters);

// a + b, held at the ends of the signed 64-bit range.
int64_t APMSaturatingAdd(int64_t a, int64_t b);

// Whether the daily real-time limit counts the event: never in the monitor's
// debug mode, nor for "_iap" and "_f".
bool APMIsSubjectToRealtimeLimit(const APMEvent& event);
