// Test helpers: audience filter messages built field by field.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/store/APMPBEventFilter.h"
#include "measurement/store/APMPBFilter.h"
#include "measurement/store/APMPBNumberFilter.h"
#include "measurement/store/APMPBPropertyFilter.h"
#include "measurement/store/APMPBStringFilter.h"
#include "platform/nano/NanoRuntime.h"

namespace measurement_test {

using Text = std::optional<std::string>;

// An argument left as nullopt leaves its field unset, which differs from setting it to a default:
// a type of 0 is written, nullopt is not. Numbers are passed as text, and nothing checks that the
// value, min and max suit the type, so a test can build incomplete or contradictory filters.
inline std::shared_ptr<APMPBNumberFilter> numberFilter(std::optional<int32_t> type, Text value,
                                                       Text min = std::nullopt,
                                                       Text max = std::nullopt) {
  auto f = APMPBNumberFilter::initWithMessageInfo();
  if (type) NanoSetInt32(f.get(), APMPBNumberFilter::kComparisonType, *type);
  if (value) NanoSetString(f.get(), APMPBNumberFilter::kComparisonValue, *value);
  if (min) NanoSetString(f.get(), APMPBNumberFilter::kComparisonMin, *min);
  if (max) NanoSetString(f.get(), APMPBNumberFilter::kComparisonMax, *max);
  return f;
}

// caseSensitive has three states: nullopt leaves the field unset, while false and true are both
// written, so a test can tell an absent setting from an explicit false.
inline std::shared_ptr<APMPBStringFilter> stringFilter(std::optional<int32_t> type, Text expression,
                                                       std::optional<bool> caseSensitive = {},
                                                       std::vector<std::string> list = {}) {
  auto f = APMPBStringFilter::initWithMessageInfo();
  if (type) NanoSetInt32(f.get(), APMPBStringFilter::kMatchType, *type);
  if (expression) NanoSetString(f.get(), APMPBStringFilter::kExpression, *expression);
  if (caseSensitive) NanoSetBool(f.get(), APMPBStringFilter::kCaseSensitive, *caseSensitive);
  // An empty list leaves the field unset, so this helper cannot express a list that is present but
  // empty.
  if (!list.empty()) {
    std::vector<NanoObject> items(list.begin(), list.end());
    NanoSetRepeated(f.get(), APMPBStringFilter::kExpressionList, items);
  }
  return f;
}

// A null number or string filter is skipped. Both may be passed, and then both are set on the one
// message; neither excludes the other.
inline std::shared_ptr<APMPBFilter> filterWith(const std::shared_ptr<APMPBNumberFilter>& number,
                                               const std::shared_ptr<APMPBStringFilter>& string,
                                               Text paramName = std::nullopt,
                                               bool complement = false) {
  auto f = APMPBFilter::initWithMessageInfo();
  if (number) NanoSetMessage(f.get(), APMPBFilter::kNumberFilter, number.get());
  if (string) NanoSetMessage(f.get(), APMPBFilter::kStringFilter, string.get());
  if (paramName) NanoSetString(f.get(), APMPBFilter::kParamName, *paramName);
  // Unlike caseSensitive above, false here means unset; an explicit false cannot be built.
  if (complement) NanoSetBool(f.get(), APMPBFilter::kComplement, true);
  return f;
}

// Defaults describe a filter with ID 0 and nothing else set, so a test needs to name only the
// fields it cares about. With designated initializers, the names must follow the declaration
// order.
struct EventFilterSpec {
  int32_t filterID = 0;
  Text eventName{};
  std::vector<std::shared_ptr<APMPBFilter>> parameters{};
  std::shared_ptr<APMPBNumberFilter> countFilter{};
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

inline std::shared_ptr<APMPBEventFilter> eventFilter(const EventFilterSpec& spec) {
  auto f = APMPBEventFilter::initWithMessageInfo();
  // The ID is written even when it is 0, so two specs that leave it at the default produce filters
  // with the same ID.
  NanoSetInt32(f.get(), APMPBEventFilter::kFilterId, spec.filterID);
  if (spec.eventName) NanoSetString(f.get(), APMPBEventFilter::kEventName, *spec.eventName);
  // Parameter filters keep the order of the vector; an empty vector leaves the repeated field
  // unset.
  if (!spec.parameters.empty()) {
    std::vector<NanoObject> items(spec.parameters.begin(), spec.parameters.end());
    NanoSetRepeated(f.get(), APMPBEventFilter::kFilters, items);
  }
  if (spec.countFilter) {
    NanoSetMessage(f.get(), APMPBEventFilter::kEventCountFilter, spec.countFilter.get());
  }
  // The three flags are written only when true, so false in the spec yields an absent field.
  if (spec.dynamic) NanoSetBool(f.get(), APMPBEventFilter::kDynamic, true);
  if (spec.sequence) NanoSetBool(f.get(), APMPBEventFilter::kSequence, true);
  if (spec.sessionScoped) NanoSetBool(f.get(), APMPBEventFilter::kSessionScoped, true);
  return f;
}

struct PropertyFilterSpec {
  int32_t filterID = 0;
  Text propertyName{};
  std::shared_ptr<APMPBFilter> filter{};
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

// Follows the same rules as eventFilter(): the ID is written unconditionally, the rest only when
// given or true. It takes a single value filter instead of a list, and a null one leaves a
// property filter with no condition attached.
inline std::shared_ptr<APMPBPropertyFilter> propertyFilter(const PropertyFilterSpec& spec) {
  auto f = APMPBPropertyFilter::initWithMessageInfo();
  NanoSetInt32(f.get(), APMPBPropertyFilter::kFilterId, spec.filterID);
  if (spec.propertyName) {
    NanoSetString(f.get(), APMPBPropertyFilter::kPropertyName, *spec.propertyName);
  }
  if (spec.filter) NanoSetMessage(f.get(), APMPBPropertyFilter::kFilter, spec.filter.get());
  if (spec.dynamic) NanoSetBool(f.get(), APMPBPropertyFilter::kDynamic, true);
  if (spec.sequence) NanoSetBool(f.get(), APMPBPropertyFilter::kSequence, true);
  if (spec.sessionScoped) NanoSetBool(f.get(), APMPBPropertyFilter::kSessionScoped, true);
  return f;
}

}  // namespace measurement_test
