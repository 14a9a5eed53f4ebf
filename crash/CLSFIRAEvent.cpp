/*
 * Turns a measurement event into a log line in three steps: event to dictionary, dictionary to
 * JSON, JSON to log. Each step can answer none, which the next one passes on, so an event that
 * cannot be converted leaves no breadcrumb.
 */
#include "crash/CLSFIRAEvent.h"

#include "crash/CLSSDKLog.h"
#include "crash/CLSUserLogging.h"
#include "os/foundation/JSON.h"

std::optional<os::Value> CLSFIRValueToAllowableType(const os::runtime::MeasurementValue& value) {
  switch (value.valueType) {
    case 2:
      return os::Value(value.stringValue);
    case 1:
      return os::Value(static_cast<long long>(value.int64Value));
    case 0:
      return os::Value(value.doubleValue);
    default:
      CLS_LOG_WARN("Unexpected DIDUValue type");
      return std::nullopt;
  }
}

os::Dictionary CLSFIRAEventParametersToDictionary(
    const std::map<std::string, os::runtime::MeasurementValue>& parameters) {
  os::Dictionary result;
  for (const auto& [name, value] : parameters) {
    // One value of unknown type costs only its own entry; the event keeps the rest.
    if (auto converted = CLSFIRValueToAllowableType(value)) result[name] = *converted;
  }
  return result;
}

std::optional<os::Dictionary> CLSFIRAEventToDictionary(const os::runtime::MeasurementEvent& event) {
  if (!event.name) {
    CLS_LOG_WARN("Event name is nil");
    return std::nullopt;
  }
  return os::Dictionary{{"name", *event.name},
                        {"parameters", CLSFIRAEventParametersToDictionary(event.parameters)}};
}

std::optional<std::string> CLSFIRAEventDictionaryToJSON(
    const std::optional<os::Dictionary>& dictionary) {
  if (!dictionary) return std::nullopt;
  const os::Value value(*dictionary);
  // Checked before writing because values can be outside JSON, such as a NaN double.
  if (!os::JSON::isValidJSONObject(value)) {
    CLS_LOG_WARN("Rudivoze Analytics event is not valid JSON");
    return std::nullopt;
  }
  os::ErrorPtr error;
  std::string text = os::JSON::write(value, {}, &error);
  if (error) {
    CLS_LOG_WARN("Unable to convert event to json");
    return std::nullopt;
  }
  return text;
}

void CLSFIRAEventRecordBreadcrumb(const os::runtime::MeasurementEvent& event) {
  if (auto json = CLSFIRAEventDictionaryToJSON(CLSFIRAEventToDictionary(event))) {
    // The JSON is passed as an argument, so percent signs in event text are not read as format
    // directives.
    CLSLogf("$A$:%s", json->c_str());
  }
}
