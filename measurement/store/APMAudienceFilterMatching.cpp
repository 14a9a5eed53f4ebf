// Value filters: a value against the one number or string filter a filter
// holds, negated by `complement`.
#include "measurement/store/APMAudienceFilterMatching.h"

#include <cmath>

#include "measurement/store/APMAudienceFilterMatchingInternal.h"

using apm_audience_matching::flagSet;
using apm_audience_matching::logError;
using apm_audience_matching::messageContext;
using apm_audience_matching::subMessage;

namespace {

// Judges one value by whichever inner filter the message carries, letting the value's own type
// pick the comparison. A number filter takes decimal text, doubles and integers, each through its
// own route into the number comparisons, while a string filter takes strings only. The answer
// comes back here for one last step, the negation; inputs that fit no route leave earlier as
// unknown.
APMMonitorContext valueContext(const APMValue& value) {
  return APMMonitorContext(value.description());
}

}  // namespace

APMFilterAnswer APMEvaluateFilter(const APMPBFilter& filter, const APMValue& value) {
  auto numberFilter = subMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter);
  auto stringFilter = subMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter);
  APMFilterAnswer answer;
  if (!numberFilter && !stringFilter) {
    logError(7000,
             "Filter has neither a number nor string filter. Audience filter will not be evaluated",
             {valueContext(value), messageContext(filter)});
    return std::nullopt;
  }
  // When both filters are present the number filter decides and the string filter is not
  // consulted.
  if (numberFilter) {
    if (value.isString()) {
      const std::string text = value.stringValue().value_or(std::string());
      if (!APMDecimalNumberRegex(text)) {
        logError(7001,
                 "String value is not a numeric value. Audience filter will not be evaluated. "
                 "Value, filter",
                 {valueContext(value), messageContext(filter)});
        return std::nullopt;
      }
      auto number = APMDecimalNumberFromString(text);
      if (!number) return std::nullopt;
      answer = APMEvaluateNumberFilter(*numberFilter, *number);
    } else if (value.isDouble()) {
      const double d = value.doubleValue();
      // NaN compares false with everything, so without this check a complemented filter would
      // answer true for it.
      if (!std::isfinite(d)) {
        logError(7002, "Value is not within double range. Audience filter will not be evaluated",
                 {valueContext(value), messageContext(filter)});
        return std::nullopt;
      }
      answer = APMEvaluateDoubleNumberFilter(*numberFilter, d);
    } else if (value.isInt64()) {
      answer = APMEvaluateInt64NumberFilter(*numberFilter, value.int64Value());
    } else {
      return std::nullopt;
    }
  } else {
    if (!value.isString()) {
      logError(7003, "Value is not a string. Audience filter will not be evaluated",
               {valueContext(value), messageContext(filter)});
      return std::nullopt;
    }
    answer = APMMatchStringFilter(*stringFilter, value.stringValue());
  }
  // The first test asks whether there is an answer, not whether it is true, so unknown stays
  // unknown. For 5 against LESS_THAN 3 the answer false becomes true under the flag.
  if (answer && flagSet(filter, APMPBFilter::kComplement)) answer = !*answer;
  return answer;
}
