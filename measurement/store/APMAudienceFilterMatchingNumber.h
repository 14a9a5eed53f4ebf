// Number filters: the check of a filter's comparison type and values, and a
// number (exact decimal, 64-bit integer or double) against one filter. The
// rules are those of audience filter matching (APMAudienceFilterMatching.h),
// whose value filters use these. Worker queue; no state.
#pragma once

#include <cstdint>
#include <optional>

#include "measurement/runtime/APMDecimalNumber.h"
#include "measurement/store/APMFilterAnswer.h"
#include "measurement/store/APMPBNumberFilter.h"

// Comparison types of a number filter.
enum APMNumberComparisonType : int32_t {
  kAPMComparisonUnknown = 0,
  kAPMComparisonLessThan = 1,
  kAPMComparisonGreaterThan = 2,
  kAPMComparisonEqual = 3,
  kAPMComparisonBetween = 4,
};

// The parsed comparison values of one number filter.
class APMAudienceComparisonValues {
 public:
  const std::optional<APMDecimalNumber>& comparisonValue() const { return comparisonValue_; }
  void setComparisonValue(std::optional<APMDecimalNumber> v) { comparisonValue_ = std::move(v); }
  const std::optional<APMDecimalNumber>& maxComparisonValue() const { return maxComparisonValue_; }
  void setMaxComparisonValue(std::optional<APMDecimalNumber> v) {
    maxComparisonValue_ = std::move(v);
  }
  const std::optional<APMDecimalNumber>& minComparisonValue() const { return minComparisonValue_; }
  void setMinComparisonValue(std::optional<APMDecimalNumber> v) {
    minComparisonValue_ = std::move(v);
  }
  bool isValid() const { return valid_; }
  void setValid(bool valid) { valid_ = valid; }

 private:
  std::optional<APMDecimalNumber> comparisonValue_;
  std::optional<APMDecimalNumber> maxComparisonValue_;
  std::optional<APMDecimalNumber> minComparisonValue_;
  bool valid_ = true;
};

APMFilterAnswer APMEvaluateNumberFilter(const APMPBNumberFilter& filter,
                                        const APMDecimalNumber& value);
APMFilterAnswer APMEvaluateInt64NumberFilter(const APMPBNumberFilter& filter, int64_t value);
APMFilterAnswer APMEvaluateDoubleNumberFilter(const APMPBNumberFilter& filter, double value);
bool APMIsValidNumberFilter(const APMPBNumberFilter& filter);
