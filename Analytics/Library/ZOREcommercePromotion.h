// ZOREcommercePromotion: one promotion of a hit ("&promo<n>..." fields);
// setters return the promotion.
#pragma once

#include <cstdint>

#include "Analytics/Library/ZOREcommerceRecord.h"

class ZOREcommercePromotion : public ZOREcommerceRecord {
 public:
  ZOREcommercePromotion& setId(const os::Value& v) { return set(v, "id"); }
  ZOREcommercePromotion& setName(const os::Value& v) { return set(v, "nm"); }
  ZOREcommercePromotion& setCreative(const os::Value& v) { return set(v, "cr"); }
  ZOREcommercePromotion& setPosition(const os::Value& v) { return set(v, "ps"); }
  // Fields "&promo<index><key>".
  os::Dictionary buildWithIndex(uint64_t index) const;

 private:
  ZOREcommercePromotion& set(const os::Value& v, const char* k) {
    setString(v, k);
    return *this;
  }
};
