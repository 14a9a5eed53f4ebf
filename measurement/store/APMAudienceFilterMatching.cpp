#include "measurement/store/APMAudienceFilterMatching.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBMessageClass.h"
#include "os/foundation/Strings.h"

namespace {

void logError(int64_t code, std::string_view message, const APMMonitorContexts& contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(1, code, message, contexts);
}

// A filter message in a log line: its class and its encoded bytes.
APMMonitorContext messageContext(const NanoMessage& message) {
  auto bytes = message.protoBuffer();
  return APMMonitorContext::object(
      message.messageID(), std::to_string(bytes ? bytes->size() : 0) + " encoded bytes", &message);
}

APMMonitorContext valueContext(const APMValue& value) {
  return APMMonitorContext(value.description());
}

template <class T>
std::shared_ptr<T> subMessage(const NANOMessageBase& message, int32_t slot) {
  if (!NanoHasField(&message, slot)) return nullptr;
  return std::dynamic_pointer_cast<T>(NanoGetMessage(&message, slot, APMPBMessageClass<T>()));
}

bool flagSet(const NANOMessageBase& message, int32_t slot) {
  return NanoHasField(&message, slot) && NanoGetBool(&message, slot);
}

// The double a comparison text reads as with an optional leading "+", or
// nothing for text outside the decimal pattern or out of double range.
std::optional<double> parseComparisonDouble(const std::optional<std::string>& text) {
  if (!text || !APMDecimalNumberRegex(*text)) return std::nullopt;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Case-insensitive literal searches. ASCII text is compared directly; other
// text through a literal expression with Unicode case folding.
enum class Anchor { Start, End, Anywhere, Whole };

bool foldedFind(std::string_view s, std::string_view expression, Anchor anchor) {
  if (expression.empty()) return false;  // an empty string is never found
  if (isASCII(s) && isASCII(expression)) {
    if (expression.size() > s.size()) return false;
    switch (anchor) {
      case Anchor::Start:
        return asciiEqualIgnoringCase(s.substr(0, expression.size()), expression);
      case Anchor::End:
        return asciiEqualIgnoringCase(s.substr(s.size() - expression.size()), expression);
      case Anchor::Whole:
        return asciiEqualIgnoringCase(s, expression);
      case Anchor::Anywhere:
        for (size_t i = 0; i + expression.size() <= s.size(); ++i) {
          if (asciiEqualIgnoringCase(s.substr(i, expression.size()), expression)) return true;
        }
        return false;
    }
  }
  std::string pattern = APMRegularExpression::quote(expression);
  if (anchor == Anchor::End) pattern = "(?:" + pattern + ")\\z";
  auto re = APMRegularExpression::compile(pattern, false);
  if (!re) return false;
  switch (anchor) {
    case Anchor::Start:
      return re->matchAtStart(s);
    case Anchor::End:
    case Anchor::Anywhere:
      return re->search(s);
    case Anchor::Whole:
      return re->fullMatch(s) &&
             os::Strings::utf16Length(s) == os::Strings::utf16Length(expression);
  }
  return false;
}

bool exactMatch(std::string_view s, std::string_view expression, bool caseSensitive) {
  if (caseSensitive) return s == expression;
  return foldedFind(s, expression, Anchor::Whole);
}

}  // namespace

// ---- Checks ----------------------------------------------------------------------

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
  if (type >= kAPMComparisonLessThan && type <= kAPMComparisonEqual) {
    if (valid(APMPBNumberFilter::kComparisonValue)) return true;
    logError(8008, "Numeric filter does not have a valid comparison value. Filter",
             {messageContext(filter)});
    return false;
  }
  if (type == kAPMComparisonBetween) {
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
  if (type == kAPMComparisonUnknown) {
    logError(8007, "Number filter has unknown comparison type", {messageContext(filter)});
  } else {
    logError(8011, "Number filter has a real unknown comparison type", {messageContext(filter)});
  }
  return false;
}

bool APMIsValidStringFilter(const APMPBStringFilter& filter,
                            std::shared_ptr<const APMRegularExpression>* compiled) {
  if (!NanoHasField(&filter, APMPBStringFilter::kMatchType)) {
    logError(9000, "String filter has no match type", {messageContext(filter)});
    return false;
  }
  const int32_t type = NanoGetInt32(&filter, APMPBStringFilter::kMatchType);
  if (type == kAPMMatchInList) {
    auto list = NanoGetRepeated(&filter, APMPBStringFilter::kExpressionList);
    if (!list || list->empty()) {
      logError(9003, "String filter has no expression list", {messageContext(filter)});
      return false;
    }
    return true;
  }
  if (type == kAPMMatchUnknown) {
    logError(9001, "String filter has unknown match type", {messageContext(filter)});
    return false;
  }
  auto expression = NanoGetString(&filter, APMPBStringFilter::kExpression);
  if (!expression) {
    logError(9002, "String filter has no expression", {messageContext(filter)});
    return false;
  }
  if (type != kAPMMatchRegexp) return true;
  std::string error;
  auto re = APMRegularExpression::compile(
      *expression, flagSet(filter, APMPBStringFilter::kCaseSensitive), &error);
  if (!re) {
    logError(9004, "Unable to parse regular expression", {messageContext(filter), error});
    return false;
  }
  if (compiled) *compiled = std::move(re);
  return true;
}

bool APMIsValidStringFilterNoCache(const APMPBStringFilter& filter) {
  return APMIsValidStringFilter(filter, nullptr);
}

// ---- Numbers ---------------------------------------------------------------------

APMFilterAnswer APMEvaluateNumberFilter(const APMPBNumberFilter& filter,
                                        const APMDecimalNumber& value) {
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  const int32_t type = NanoGetInt32(&filter, APMPBNumberFilter::kComparisonType);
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
      values.setMinComparisonValue(min);
      values.setMaxComparisonValue(max);
    }
  } else if (type == kAPMComparisonUnknown) {
    logError(8000, "Number filter has unknown comparison type", {messageContext(filter)});
    values.setValid(false);
  }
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
      return value.compare(*values.minComparisonValue()) >= 0 &&
             value.compare(*values.maxComparisonValue()) <= 0;
    case kAPMComparisonUnknown:
      logError(8016,
               "Validated decimal number for number filter has unknown comparison type. Audience "
               "filter will not be evaluated",
               {messageContext(filter)});
      return std::nullopt;
    default:
      return false;
  }
}

APMFilterAnswer APMEvaluateInt64NumberFilter(const APMPBNumberFilter& filter, int64_t value) {
  return APMEvaluateNumberFilter(filter, APMDecimalNumber::fromInt64(value));
}

APMFilterAnswer APMEvaluateDoubleNumberFilter(const APMPBNumberFilter& filter, double value) {
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  const int32_t type = NanoGetInt32(&filter, APMPBNumberFilter::kComparisonType);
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
    const double lo = std::nextafter(std::nextafter(*c, -kInf), -kInf);
    const double hi = std::nextafter(std::nextafter(*c, kInf), kInf);
    return lo < value && value < hi;
  }
  if (type == kAPMComparisonBetween) {
    auto min = parseComparisonDouble(NanoGetString(&filter, APMPBNumberFilter::kComparisonMin));
    auto max = parseComparisonDouble(NanoGetString(&filter, APMPBNumberFilter::kComparisonMax));
    if (!min || !max) return unparsed();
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

// ---- Strings ---------------------------------------------------------------------

APMFilterAnswer APMMatchStringFilter(const APMPBStringFilter& filter,
                                     const std::optional<std::string>& s) {
  if (!s) {
    logError(9005, "Evaluation string is nil. Audience filter will not be evaluated",
             {messageContext(filter)});
    return std::nullopt;
  }
  std::shared_ptr<const APMRegularExpression> re;
  if (!APMIsValidStringFilter(filter, &re)) {
    logError(9006, "String filter is invalid. Audience filter will not be evaluated",
             {messageContext(filter)});
    return std::nullopt;
  }
  const bool caseSensitive = flagSet(filter, APMPBStringFilter::kCaseSensitive);
  const std::string expression =
      NanoGetString(&filter, APMPBStringFilter::kExpression).value_or(std::string());
  switch (NanoGetInt32(&filter, APMPBStringFilter::kMatchType)) {
    case kAPMMatchUnknown:
      logError(9007,
               "Validated string filter has unknown comparison type. Audience filter will not be "
               "evaluated",
               {messageContext(filter)});
      return std::nullopt;
    case kAPMMatchRegexp:
      if (!re) {
        logError(9008, "Parsed regex is nil. Audience filter will not be evaluated",
                 {messageContext(filter)});
        return std::nullopt;
      }
      return re->search(*s);
    case kAPMMatchBeginsWith:
      if (caseSensitive) return !expression.empty() && s->starts_with(expression);
      return foldedFind(*s, expression, Anchor::Start);
    case kAPMMatchEndsWith:
      if (caseSensitive) return !expression.empty() && s->ends_with(expression);
      return foldedFind(*s, expression, Anchor::End);
    case kAPMMatchContains:
      if (caseSensitive) return !expression.empty() && s->find(expression) != std::string::npos;
      return foldedFind(*s, expression, Anchor::Anywhere);
    case kAPMMatchExact:
      return exactMatch(*s, expression, caseSensitive);
    case kAPMMatchInList: {
      auto list = NanoGetRepeated(&filter, APMPBStringFilter::kExpressionList);
      for (const auto& entry : list.value_or(std::vector<NanoObject>{})) {
        const std::string* text = entry.value.getString();
        if (text && exactMatch(*s, *text, caseSensitive)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// ---- Filters ---------------------------------------------------------------------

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
  if (answer && flagSet(filter, APMPBFilter::kComplement)) answer = !*answer;
  return answer;
}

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
  if (!filterName || *filterName != eventName) {
    logError(7006,
             "Event filter name does not match event name. Audience filter will not be evaluated",
             {APMEventNameDescription(eventName)});
    return std::nullopt;
  }
  auto countFilter = subMessage<APMPBNumberFilter>(*filter, APMPBEventFilter::kEventCountFilter);
  auto parameterFilters = APMPBRepeatedMessages<APMPBFilter>(filter, APMPBEventFilter::kFilters);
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
    const bool sessionCount =
        flagSet(*filter, APMPBEventFilter::kSessionScoped) &&
        APMMeasurement::remoteConfig()->isSessionScopedEventAggregatesEnabled();
    const int32_t count =
        sessionCount ? aggregates->currentSessionCount() : aggregates->lifetimeCount();
    auto answer = APMEvaluateInt64NumberFilter(*countFilter, count);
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
    if (found == parameters.end() || !found->second) {
      APMMeasurement::monitor()->logWithLevel(
          7, 7009,
          "Event does not have parameter required by filter. Audience filter will not be "
          "evaluated",
          {APMEventNameDescription(eventName), APMParameterNameDescription(*name),
           messageContext(*parameterFilter)});
      return std::nullopt;
    }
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
  if (!value || !(value->isString() || value->isInt64() || value->isDouble())) {
    logError(7015,
             "Unknown user property type. Audience filter will not be evaluated. Property Name",
             {APMUserPropertyNameDescription(property->name())});
    return std::nullopt;
  }
  return APMEvaluateFilter(*inner, *value);
}
