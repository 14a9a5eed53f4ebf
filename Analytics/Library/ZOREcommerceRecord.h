// ZOREcommerceRecord: what the enhanced-ecommerce records a hit builder
// takes have in common: a dictionary of field suffixes (or, for the product
// action, field names) to strings or explicit nulls. Numbers become their
// decimal text; a null value stores the explicit null; an empty key logs
// "nil key not allowed in setString" (or "...setNumber") and changes
// nothing.
#pragma once

#include <cstdint>
#include <string>

#include "os/foundation/Value.h"

class ZOREcommerceRecord {
 public:
  ZOREcommerceRecord& setString(const os::Value& value, const std::string& key);
  ZOREcommerceRecord& setNumber(const os::Value& value, const std::string& key);
  const os::Dictionary& parameters() const { return parameters_; }
  void setParameters(os::Dictionary parameters) { parameters_ = std::move(parameters); }

 protected:
  os::Dictionary parameters_;
};
