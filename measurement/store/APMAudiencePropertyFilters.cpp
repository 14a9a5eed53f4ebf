// User properties against the stored property filters of their name.
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMAudienceInternal.h"
#include "measurement/store/APMNameTables.h"

using apm_audience::audienceLog;
using apm_audience::decodeFilter;

// Loads the stored filters for the property's name and hands them to runPass, together with a
// callback that judges one filter and the log codes for this kind of pass. A failed query gives
// false; otherwise the answer is whatever runPass returns.
bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& property,
                                                 APMSequenceTimestampsCacheMap* cache,
                                                 double evaluationTimestamp) {
  os::ErrorPtr error;
  auto filters = database_->propertyFiltersForPropertyName(property.name(), &error);
  if (!filters) {
    audienceLog(1, 6004,
                "Unable to query property filters for property. Property will not be evaluated. "
                "Property name, error",
                {APMUserPropertyNameDescription(property.name()), APMMonitorContext(error)});
    return false;
  }
  // Stands in when the caller passes no cache; timestamps kept in it last for this one call.
  APMSequenceTimestampsCacheMap local;
  Pass pass;
  pass.name = APMUserPropertyNameDescription(property.name());
  pass.isEvent = false;
  // Captures the property by reference, so the pass must not outlive this call. A filter that does
  // not decode gives nullopt, which differs from false: updatedFilterResultWithFilterID clears the
  // status bit for nullopt and sets it for false.
  pass.evaluate = [&](const os::Data& data, bool* decoded) -> APMFilterAnswer {
    auto filter = decodeFilter<APMPBPropertyFilter>(data, decoded);
    if (!filter) return std::nullopt;
    return APMEvaluatePropertyFilter(filter.get(), &property);
  };
  pass.queryResultCode = 6005;
  pass.queryResultMessage =
      "Unable to query filter result for audience. Property will not be evaluated. Property "
      "name, error";
  pass.saveCode = 6007;
  pass.saveMessage =
      "Unable to save updated Audience filter results. User property will not be evaluated. "
      "User property name, error";
  pass.noDataDynamicCode = 6036;
  pass.noDataDynamicMessage =
      "User property filter contains no data or corrupt data. User property will not be "
      "evaluated. User property name, filter ID, audience ID, dynamic";
  pass.noDataStaticCode = 6006;
  pass.noDataStaticMessage =
      "User property filter contains no data. User property will not be evaluated. User "
      "property name, filter ID, audience ID";
  return runPass(pass, *filters, evaluationTimestamp, cache ? cache : &local);
}

// Evaluates as of the moment the property was set, with no cache shared with other calls.
bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& property) {
  return evaluateFiltersForUserProperty(property, nullptr, property.lastSetTimestamp());
}

bool APMAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property,
                                                     APMSequenceTimestampsCacheMap* cache,
                                                     std::optional<double> evaluationTime) {
  APMValuePtr value;
  // One value is taken at most: string first, then double, then integer. With none of the three
  // the value stays null and the property is refused below.
  if (auto s = NanoGetString(&property, APMPBUserAttribute::kStringValue)) {
    value = APMValue::initWithString(*s);
  } else if (NanoHasField(&property, APMPBUserAttribute::kDoubleValue)) {
    value = APMValue::initWithDouble(NanoGetDouble(&property, APMPBUserAttribute::kDoubleValue));
  } else if (NanoHasField(&property, APMPBUserAttribute::kIntValue)) {
    value = APMValue::initWithInt64(NanoGetInt64(&property, APMPBUserAttribute::kIntValue));
  }
  if (!value) {
    audienceLog(1, 6039, "Could not convert user property from nano format.");
    return false;
  }
  // The cast comes before the division so that the fraction survives: 1500 milliseconds become 1.5
  // seconds. This time also serves as the evaluation time when the caller gives none.
  const double setTime =
      static_cast<double>(NanoGetInt64(&property, APMPBUserAttribute::kSetTimestampMillis)) /
      1000.0;
  APMUserAttribute attribute(
      "", NanoGetString(&property, APMPBUserAttribute::kName).value_or(std::string()), value,
      setTime);
  return evaluateFiltersForUserProperty(attribute, cache, evaluationTime.value_or(setTime));
}
