// Property filters: a user property's name and value against one property
// filter.
#include "measurement/store/APMAudienceFilterMatching.h"
#include "measurement/store/APMAudienceFilterMatchingInternal.h"
#include "measurement/store/APMNameTables.h"

using apm_audience_matching::logError;
using apm_audience_matching::messageContext;
using apm_audience_matching::subMessage;

// Matches a user property against a property filter by comparing names, taking out the inner value
// filter and handing the property's value to APMEvaluateFilter, whose answer is returned
// unchanged. A pair that is incomplete or does not belong together gives unknown, each case with
// its own log code. The null checks must come first, since the later steps and their log lines
// read both objects.
APMFilterAnswer APMEvaluatePropertyFilter(const APMPBPropertyFilter* filter,
                                          const APMUserAttribute* property) {
  if (!filter) {
    logError(7011, "Property filter is nil. Audience filter will not be evaluated",
             {property ? APMUserPropertyNameDescription(property->name()) : APMMonitorContext()});
    return std::nullopt;
  }
  if (!property) {
    logError(7012, "User property is nil. Audience filter will not be evaluated",
             {messageContext(*filter)});
    return std::nullopt;
  }
  auto name = NanoGetString(filter, APMPBPropertyFilter::kPropertyName);
  if (!name || *name != property->name()) {
    logError(7013,
             "User property name does not match property filter name. Audience filter will not "
             "be evaluated",
             {APMUserPropertyNameDescription(property->name()), messageContext(*filter)});
    return std::nullopt;
  }
  auto inner = subMessage<APMPBFilter>(*filter, APMPBPropertyFilter::kFilter);
  if (!inner) {
    logError(7014, "Property filter does not have filter. Audience filter will not be evaluated",
             {APMUserPropertyNameDescription(property->name()), messageContext(*filter)});
    return std::nullopt;
  }
  const auto& value = property->value();
  // Other value types are refused here so that they are logged; APMEvaluateFilter would drop them
  // silently under a number filter.
  if (!value || !(value->isString() || value->isInt64() || value->isDouble())) {
    logError(7015,
             "Unknown user property type. Audience filter will not be evaluated. Property Name",
             {APMUserPropertyNameDescription(property->name())});
    return std::nullopt;
  }
  // A text property may meet a number filter here, unlike an event parameter, so the text 42 is
  // compared as 42.
  return APMEvaluateFilter(*inner, *value);
}
