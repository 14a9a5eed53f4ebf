/*
 * Turns a product's stored suffixes into full field names, for a product of the hit or for one in
 * an impression list, without changing the product.
 */
#include "Analytics/Library/ZOREcommerceProduct.h"

#include "Analytics/Library/ZOREcommerceFields.h"
#include "Analytics/Library/ZORFields.h"

ZOREcommerceProduct& ZOREcommerceProduct::setCustomDimension(uint64_t index, const os::Value& v) {
  setString(v, ZORFields::customDimensionForIndex(index));
  return *this;
}

ZOREcommerceProduct& ZOREcommerceProduct::setCustomMetric(uint64_t index, const os::Value& v) {
  setNumber(v, ZORFields::customMetricForIndex(index));
  return *this;
}

os::Dictionary ZOREcommerceProduct::buildWithIndex(uint64_t index) const {
  os::Dictionary out;
  // Keys that differ only by a leading ampersand, such as "id" and "&id", build the same name; the
  // one visited later then overwrites the other.
  for (const auto& [key, value] : parameters_) {
    out[ZOREcommerceFields::productFieldForIndex(index, key)] = value;
  }
  return out;
}

os::Dictionary ZOREcommerceProduct::buildWithListIndex(uint64_t listIndex, uint64_t index) const {
  os::Dictionary out;
  const std::string list = ZOREcommerceFields::impressionListForIndex(listIndex);
  for (const auto& [key, value] : parameters_) {
    out[ZOREcommerceFields::productImpressionForList(list, index, key)] = value;
  }
  return out;
}
