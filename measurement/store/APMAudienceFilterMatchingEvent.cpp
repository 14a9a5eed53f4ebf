// Event filters: an event's name, aggregate count and parameters against
// one event filter.
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMAudienceFilterMatching.h"
#include "measurement/store/APMAudienceFilterMatchingInternal.h"
#include "measurement/store/APMNameTables.h"

using apm_audience_matching::flagSet;
using apm_audience_matching::logError;
using apm_audience_matching::messageContext;
using apm_audience_matching::subMessage;

// Decides whether an event satisfies an event filter through a chain of checks that stops at the
// first one that does not hold. The names must agree first, then the aggregate count is tested if
// the filter has a count filter, then the parameter filters run in stored order through
// APMEvaluateFilter. The conditions are joined by AND, and the first answer that is not true is
// returned as it is. Order therefore shows in the result: false before an unknown gives false, the
// reverse gives unknown.
APMFilterAnswer APMEvaluateEventFilter(const APMPBEventFilter* filter, std::string_view eventName,
                                       const APMParameters& parameters,
                                       const APMEventAggregates* aggregates) {
  if (!filter) {
    logError(7004, "Event filter is nil. Audience filter will not be evaluated",
             {APMEventNameDescription(eventName)});
    return std::nullopt;
  }
  if (eventName.empty()) {
    logError(7005, "Event name is nil. Audience filter will not be evaluated",
             {messageContext(*filter)});
    return std::nullopt;
  }
  auto filterName = NanoGetString(filter, APMPBEventFilter::kEventName);
  // A filter for another event gives unknown, not false, so a mismatch cannot be read as a failed
  // condition.
  if (!filterName || *filterName != eventName) {
    logError(7006,
             "Event filter name does not match event name. Audience filter will not be evaluated",
             {APMEventNameDescription(eventName)});
    return std::nullopt;
  }
  auto countFilter = subMessage<APMPBNumberFilter>(*filter, APMPBEventFilter::kEventCountFilter);
  auto parameterFilters = APMPBRepeatedMessages<APMPBFilter>(filter, APMPBEventFilter::kFilters);
  // With no further conditions, the matching name alone satisfies the filter.
  if (!countFilter && parameterFilters.empty()) return true;
  if (countFilter) {
    if (!aggregates || aggregates->name() != eventName) {
      logError(7007,
               "Event aggregates name does not match event name. Audience filter will not be "
               "evaluated",
               {aggregates ? APMEventNameDescription(aggregates->name()) : APMMonitorContext(),
                APMEventNameDescription(eventName), messageContext(*filter)});
      return std::nullopt;
    }
    // Both the filter and the setting must ask for session counts. With the setting off, a
    // session-scoped filter is judged by the lifetime count.
    const bool sessionCount =
        flagSet(*filter, APMPBEventFilter::kSessionScoped) &&
        APMMeasurement::remoteConfig()->isSessionScopedEventAggregatesEnabled();
    const int32_t count =
        sessionCount ? aggregates->currentSessionCount() : aggregates->lifetimeCount();
    auto answer = APMEvaluateInt64NumberFilter(*countFilter, count);
    // An empty answer also differs from true, so this returns both false and unknown unchanged.
    if (answer != true) return answer;
  }
  for (const auto& parameterFilter : parameterFilters) {
    auto name = NanoGetString(parameterFilter.get(), APMPBFilter::kParamName);
    if (!name) {
      logError(7008,
               "Event filter does not have parameter name. Audience filter will not be evaluated",
               {APMEventNameDescription(eventName), messageContext(*filter)});
      return std::nullopt;
    }
    auto found = parameters.find(*name);
    // An entry that holds a null value is treated like a missing parameter, which also keeps the
    // dereferences below valid.
    if (found == parameters.end() || !found->second) {
      APMMonitor::shared()->logWithLevel(
          7, 7009,
          "Event does not have parameter required by filter. Audience filter will not be "
          "evaluated",
          {APMEventNameDescription(eventName), APMParameterNameDescription(*name),
           messageContext(*parameterFilter)});
      return std::nullopt;
    }
    // Without this check, a text parameter such as 42 would reach the number filter and be
    // compared as a number, since APMEvaluateFilter accepts decimal text.
    if (found->second->isString() &&
        !NanoHasField(parameterFilter.get(), APMPBFilter::kStringFilter)) {
      logError(7010,
               "Event param is a string and the filter does not have a string filter. Audience "
               "filter will not be evaluated. Event name, event params, filter",
               {APMEventNameDescription(eventName), APMParameterNameDescription(*name),
                messageContext(*parameterFilter)});
      return std::nullopt;
    }
    auto answer = APMEvaluateFilter(*parameterFilter, *found->second);
    if (answer != true) return answer;
  }
  return true;
}
