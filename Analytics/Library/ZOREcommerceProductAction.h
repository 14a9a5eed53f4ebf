// ZOREcommerceProductAction: the product action of a hit ("&pa", "&ti",
// ...); build() is its field dictionary; setters return the action.
#pragma once

#include <cstdint>

#include "Analytics/Library/ZOREcommerceRecord.h"

// Holds the action under complete field names such as "&pa", so building needs neither an index
// nor a renaming step. A second call to the same setter replaces the earlier value.
class ZOREcommerceProductAction : public ZOREcommerceRecord {
 public:
  ZOREcommerceProductAction& setAction(const os::Value& v) { return set(v, "&pa"); }
  ZOREcommerceProductAction& setTransactionId(const os::Value& v) { return set(v, "&ti"); }
  ZOREcommerceProductAction& setAffiliation(const os::Value& v) { return set(v, "&ta"); }
  ZOREcommerceProductAction& setRevenue(const os::Value& v) { return setNum(v, "&tr"); }
  ZOREcommerceProductAction& setTax(const os::Value& v) { return setNum(v, "&tt"); }
  ZOREcommerceProductAction& setShipping(const os::Value& v) { return setNum(v, "&ts"); }
  ZOREcommerceProductAction& setCouponCode(const os::Value& v) { return set(v, "&tcc"); }
  ZOREcommerceProductAction& setCheckoutStep(const os::Value& v) { return setNum(v, "&cos"); }
  ZOREcommerceProductAction& setCheckoutOption(const os::Value& v) { return set(v, "&col"); }
  ZOREcommerceProductAction& setProductActionList(const os::Value& v) { return set(v, "&pal"); }
  ZOREcommerceProductAction& setProductListSource(const os::Value& v) { return set(v, "&pls"); }
  // Returns the record's own dictionary by reference, so later setter calls change what the caller
  // sees, and the reference must not outlive the action.
  const os::Dictionary& build() const { return parameters_; }

 private:
  // Passes on to the checked base setter, then returns the derived type so that calls such as
  // setAction(...).setRevenue(...) compile.
  ZOREcommerceProductAction& set(const os::Value& v, const char* k) {
    setString(v, k);
    return *this;
  }
  ZOREcommerceProductAction& setNum(const os::Value& v, const char* k) {
    setNumber(v, k);
    return *this;
  }
};
