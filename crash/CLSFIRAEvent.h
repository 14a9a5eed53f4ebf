// Analytics breadcrumbs: measurement events (through the engine's read-only
// event view) turned into compact JSON for the log, so a crash report shows
// the events that led up to it. A breadcrumb is the log line "$A$:" followed
// by {"name": ..., "parameters": {...}}.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Value.h"
#include "os/runtime/MeasurementEvent.h"

// A number or a string; none (logged) for an unknown type.
std::optional<os::Value> CLSFIRValueToAllowableType(const os::runtime::MeasurementValue& value);
// Parameters whose values convert; the others are left out.
os::Dictionary CLSFIRAEventParametersToDictionary(
    const std::map<std::string, os::runtime::MeasurementValue>& parameters);
// {"name", "parameters"}; none (logged) for an event without a name.
std::optional<os::Dictionary> CLSFIRAEventToDictionary(const os::runtime::MeasurementEvent& event);
// Compact JSON; none (logged) when the dictionary is none or not valid JSON.
std::optional<std::string> CLSFIRAEventDictionaryToJSON(
    const std::optional<os::Dictionary>& dictionary);
// The listener's work: the event as a breadcrumb log line (when it converts).
void CLSFIRAEventRecordBreadcrumb(const os::runtime::MeasurementEvent& event);
