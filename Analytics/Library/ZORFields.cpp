/*
 * Forms custom field names from a fixed prefix and the decimal index, with no range check on the
 * index.
 */
#include "Analytics/Library/ZORFields.h"

std::string ZORFields::contentGroupForIndex(uint64_t index) {
  return "&cg" + std::to_string(index);
}
std::string ZORFields::customDimensionForIndex(uint64_t index) {
  return "&cd" + std::to_string(index);
}
std::string ZORFields::customMetricForIndex(uint64_t index) {
  return "&cm" + std::to_string(index);
}
