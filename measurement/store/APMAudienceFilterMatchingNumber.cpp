// Number filters: the check of a filter's comparison type and values, and a
// decimal, integer or double value against them.
#include "measurement/store/APMAudienceFilterMatchingNumber.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "measurement/store/APMAudienceFilterMatchingInternal.h"

using apm_audience_matching::logError;
using apm_audience_matching::messageContext;

namespace {

// The double a comparison text reads as with an optional leading "+", or
// nothing for text outside the decimal pattern or out of double range.
std::optional<double> parseComparisonDouble(const std::optional<std::string>& text) {
  // The pattern is checked first because from_chars alone also reads forms it excludes, such as
  // 1e5 or inf.
  if (!text || !APMDecimalNumberRegex(*text)) return std::nullopt;
  std::string_view s = *text;
  // from_chars does not accept a leading plus, so +2.5 is read as 2.5. A minus sign stays in
  // place.
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be consumed. A 1 followed by 400 zeros fits the decimal pattern but ends
  // here, as from_chars reports it out of range.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

// Requires a known comparison type and decimal text in the fields which that type uses. Other
// fields are ignored, so an EQUAL filter with a malformed minimum is still valid. Both evaluators
// below call this first and answer unknown when it fails.
bool APMIsValidNumberFilter(const APMPBNumberFilter& filter) {
  if (!NanoHasField(&filter, APMPBNumberFilter::kComparisonType)) {
    logError(8006, "Number filter has no comparison type", {messageContext(filter)});
    return false;
  }
  const int32_t type = NanoGetInt32(&filter, APMPBNumberFilter::kComparisonType);
  auto valid = [&](int32_t slot) {
    auto text = NanoGetString(&filter, slot);
    return text && APMDecimalNumberRegex(*text);
  };
  // The range test relies on LESS_THAN, GREATER_THAN and EQUAL being the consecutive values 1 to
  // 3, the types that need a single comparison value.
  if (type >= kAPMComparisonLessThan && type <= kAPMComparisonEqual) {
    if (valid(APMPBNumberFilter::kComparisonValue)) return true;
    logError(8008, "Numeric filter does not have a valid comparison value. Filter",
             {messageContext(filter)});
    return false;
  }
  if (type == kAPMComparisonBetween) {
    // A flag instead of an early return, so that a filter with two bad ends gets both of them
    // logged.
    bool ok = true;
    if (!valid(APMPBNumberFilter::kComparisonMin)) {
      logError(8009, "Numeric filter does not have a valid min comparison value. Filter",
               {messageContext(filter)});
      ok = false;
    }
    if (!valid(APMPBNumberFilter::kComparisonMax)) {
      logError(8010, "Numeric filter does not have a valid max comparison value. Filter",
               {messageContext(filter)});
      ok = false;
    }
    return ok;
  }
  // Type 0 and numbers outside the enum are both invalid; only the log code tells them apart.
  if (type == kAPMComparisonUnknown) {
    logError(8007, "Number filter has unknown comparison type", {messageContext(filter)});
  } else {
    logError(8011, "Number filter has a real unknown comparison type", {messageContext(filter)});
  }
  return false;
}

// Compares exactly: the filter's text is parsed into decimals, never into doubles. Decimal text
// and integers both take this path, which works in three steps: validate, parse into `values`,
// then switch on the type.
APMFilterAnswer APMEvaluateNumberFilter(const APMPBNumberFilter& filter,
                                        const APMDecimalNumber& value) {
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  const int32_t type = NanoGetInt32(&filter, APMPBNumberFilter::kComparisonType);
  // Starts out valid. A branch that cannot parse its text clears the flag instead of returning,
  // and the one check after the branches turns that into unknown.
  APMAudienceComparisonValues values;
  if (type >= kAPMComparisonLessThan && type <= kAPMComparisonEqual) {
    auto text = NanoGetString(&filter, APMPBNumberFilter::kComparisonValue);
    if (!text) {
      logError(8001, "Number filter has no comparison value", {messageContext(filter)});
      values.setValid(false);
    } else if (auto number = APMDecimalNumberFromString(*text)) {
      values.setComparisonValue(number);
    } else {
      logError(8002, "Number filter comparison value is not a number", {messageContext(filter)});
      values.setValid(false);
    }
  } else if (type == kAPMComparisonBetween) {
    auto minText = NanoGetString(&filter, APMPBNumberFilter::kComparisonMin);
    auto maxText = NanoGetString(&filter, APMPBNumberFilter::kComparisonMax);
    if (!minText || !maxText) {
      logError(8003, "Number filter does not have both min and max comparison values",
               {messageContext(filter)});
      values.setValid(false);
    } else if (auto min = APMDecimalNumberFromString(*minText); !min) {
      logError(8004, "Number filter min comparison value is not a number",
               {messageContext(filter)});
      values.setValid(false);
    } else if (auto max = APMDecimalNumberFromString(*maxText); !max) {
      logError(8005, "Number filter max comparison value is not a number",
               {messageContext(filter)});
      values.setValid(false);
    } else {
      // `min` and `max` were declared in the conditions above and remain in scope here. This
      // branch is reached only when both texts parsed.
      values.setMinComparisonValue(min);
      values.setMaxComparisonValue(max);
    }
  } else if (type == kAPMComparisonUnknown) {
    logError(8000, "Number filter has unknown comparison type", {messageContext(filter)});
    values.setValid(false);
  }
  // The switch dereferences the optionals without testing them, so this check has to stay ahead of
  // it.
  if (!values.isValid()) {
    logError(8015,
             "Parsed decimal number comparison values are not valid. Audience filter will not be "
             "evaluated. Filter",
             {messageContext(filter)});
    return std::nullopt;
  }
  switch (type) {
    case kAPMComparisonLessThan:
      return value.compare(*values.comparisonValue()) < 0;
    case kAPMComparisonGreaterThan:
      return value.compare(*values.comparisonValue()) > 0;
    case kAPMComparisonEqual:
      return value.compare(*values.comparisonValue()) == 0;
    case kAPMComparisonBetween:
      // Both ends count as inside: between 1 and 5, the values 1 and 5 match and 5.01 does not.
      return value.compare(*values.minComparisonValue()) >= 0 &&
             value.compare(*values.maxComparisonValue()) <= 0;
    case kAPMComparisonUnknown:
      logError(8016,
               "Validated decimal number for number filter has unknown comparison type. Audience "
               "filter will not be evaluated",
               {messageContext(filter)});
      return std::nullopt;
    // Validation has already refused types outside the enum, so this only completes the switch.
    default:
      return false;
  }
}

APMFilterAnswer APMEvaluateInt64NumberFilter(const APMPBNumberFilter& filter, int64_t value) {
  // Going through a decimal instead of a double keeps large integers apart: 9007199254740993 would
  // round to 9007199254740992 as a double and equal it.
  return APMEvaluateNumberFilter(filter, APMDecimalNumber::fromInt64(value));
}

// Compares in doubles, with the filter's text converted to match. The value should be finite,
// which APMEvaluateFilter ensures before it calls.
APMFilterAnswer APMEvaluateDoubleNumberFilter(const APMPBNumberFilter& filter, double value) {
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  const int32_t type = NanoGetInt32(&filter, APMPBNumberFilter::kComparisonType);
  // Validation checks only the pattern, so text too large for a double passes it and fails in the
  // conversion. That case is logged here and becomes unknown.
  auto unparsed = [&] {
    logError(8012,
             "Number filter is invalid, the comparison filter is not valid. Audience filter will "
             "not be evaluated",
             {messageContext(filter)});
    return std::nullopt;
  };
  if (type >= kAPMComparisonLessThan && type <= kAPMComparisonEqual) {
    auto c = parseComparisonDouble(NanoGetString(&filter, APMPBNumberFilter::kComparisonValue));
    if (!c) return unparsed();
    if (type == kAPMComparisonLessThan) return value < *c;
    if (type == kAPMComparisonGreaterThan) return value > *c;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The bounds lie two representable doubles away on each side and are themselves excluded, so
    // the comparison value and its direct neighbours match. For EQUAL 0.3, the sum 0.1 + 0.2 is
    // the next double above 0.3 and matches. The steps scale with the number, so near zero the
    // tolerance is extremely small.
    const double lo = std::nextafter(std::nextafter(*c, -kInf), -kInf);
    const double hi = std::nextafter(std::nextafter(*c, kInf), kInf);
    return lo < value && value < hi;
  }
  if (type == kAPMComparisonBetween) {
    auto min = parseComparisonDouble(NanoGetString(&filter, APMPBNumberFilter::kComparisonMin));
    auto max = parseComparisonDouble(NanoGetString(&filter, APMPBNumberFilter::kComparisonMax));
    if (!min || !max) return unparsed();
    // The ends have no tolerance, unlike EQUAL: with a maximum of 0.3, the sum 0.1 + 0.2 falls
    // outside.
    return *min <= value && value <= *max;
  }
  if (type == kAPMComparisonUnknown) {
    logError(8013,
             "Validated double number filter has unknown comparison type. Audience filter will "
             "not be evaluated",
             {messageContext(filter)});
    return std::nullopt;
  }
  return false;
}
