/*
 * Converts and stores single record values, refusing an empty key before the dictionary is
 * touched.
 */
#include "Analytics/Library/ZOREcommerceRecord.h"

#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORUtil.h"

ZOREcommerceRecord& ZOREcommerceRecord::setString(const os::Value& value, const std::string& key) {
  if (key.empty()) {
    zorLogPlain(kZORLogLevelWarning, "nil key not allowed in setString");
    return *this;
  }
  // A null value still creates or overwrites the entry, so setting null is not the same as
  // removing the key.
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
