// ZORFields: the names of indexed custom fields: contentGroupForIndex(1)
// "&cg1", customDimensionForIndex(2) "&cd2", customMetricForIndex(3) "&cm3".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class ZORFields {
 public:
  ZORFields() = delete;
  static std::string contentGroupForIndex(uint64_t index);
  static std::string customDimensionForIndex(uint64_t index);
  static std::string customMetricForIndex(uint64_t index);
};
