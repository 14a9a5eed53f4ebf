// String filters: the check of a filter's match type, expression and list,
// and a string against one filter. The rules are those of audience filter
// matching (APMAudienceFilterMatching.h), whose value filters use these.
// Worker queue; no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "measurement/store/APMFilterAnswer.h"
#include "measurement/store/APMPBStringFilter.h"
#include "measurement/store/APMRegularExpression.h"

// Match types of a string filter.
enum APMStringMatchType : int32_t {
  kAPMMatchUnknown = 0,
  kAPMMatchRegexp = 1,
  kAPMMatchBeginsWith = 2,
  kAPMMatchEndsWith = 3,
  kAPMMatchContains = 4,
  kAPMMatchExact = 5,
  kAPMMatchInList = 6,
};

// `s` missing is unknown.
APMFilterAnswer APMMatchStringFilter(const APMPBStringFilter& filter,
                                     const std::optional<std::string>& s);
// For a valid REGEXP filter, `compiled` (when given) receives the expression.
bool APMIsValidStringFilter(const APMPBStringFilter& filter,
                            std::shared_ptr<const APMRegularExpression>* compiled);
bool APMIsValidStringFilterNoCache(const APMPBStringFilter& filter);
