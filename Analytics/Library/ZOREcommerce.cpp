/*
 * Keeps ecommerce values under short keys and writes them out under indexed field names at build
 * time. The setters convert each value through ZORUtil and store it in parameters_. The build
 * methods copy that dictionary under new keys and leave the record as it was, so one product can
 * be built again for another index.
 */
#include "Analytics/Library/ZOREcommerce.h"

#include "Analytics/Library/ZORFields.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORUtil.h"

ZOREcommerceRecord& ZOREcommerceRecord::setString(const os::Value& value, const std::string& key) {
  if (key.empty()) {
    zorLogPlain(kZORLogLevelWarning, "nil key not allowed in setString");
    return *this;
  }
  // Assigning through the key replaces an earlier value, so the last setter call for a key wins.
  parameters_[key] = ZORUtil::valueForString(value);
  return *this;
}

ZOREcommerceRecord& ZOREcommerceRecord::setNumber(const os::Value& value, const std::string& key) {
  if (key.empty()) {
    zorLogPlain(kZORLogLevelWarning, "nil key not allowed in setNumber");
    return *this;
  }
  parameters_[key] = ZORUtil::valueForNumber(value);
  return *this;
}

ZOREcommerceProduct& ZOREcommerceProduct::setCustomDimension(uint64_t index, const os::Value& v) {
  // The key is stored with its ampersand, such as "&cd2"; buildWithIndex(1) later drops that
  // ampersand and gives "&pr1cd2".
  setString(v, ZORFields::customDimensionForIndex(index));
  return *this;
}

ZOREcommerceProduct& ZOREcommerceProduct::setCustomMetric(uint64_t index, const os::Value& v) {
  setNumber(v, ZORFields::customMetricForIndex(index));
  return *this;
}

os::Dictionary ZOREcommerceProduct::buildWithIndex(uint64_t index) const {
  os::Dictionary out;
  for (const auto& [key, value] : parameters_) {
    out[ZOREcommerceFields::productFieldForIndex(index, key)] = value;
  }
  return out;
}

os::Dictionary ZOREcommerceProduct::buildWithListIndex(uint64_t listIndex, uint64_t index) const {
  os::Dictionary out;
  // The list prefix is the same for the whole loop, so it is made once: list 2, product 4 and key
  // "br" give "&il2", then "&il2pi4br".
  const std::string list = ZOREcommerceFields::impressionListForIndex(listIndex);
  for (const auto& [key, value] : parameters_) {
    out[ZOREcommerceFields::productImpressionForList(list, index, key)] = value;
  }
  return out;
}

os::Dictionary ZOREcommercePromotion::buildWithIndex(uint64_t index) const {
  os::Dictionary out;
  for (const auto& [key, value] : parameters_) {
    out[ZOREcommerceFields::promotionForIndex(index, key)] = value;
  }
  return out;
}
