// ZOREcommerceProduct: one product of a hit ("&pr<n>..." fields), or of an
// impression list ("&il<list>pi<n>..."); setters return the product.
#pragma once

#include <cstdint>

#include "Analytics/Library/ZOREcommerceRecord.h"

// Holds one product as suffixes and values, with no index of its own. The same object can
// therefore be built as product 1 of a hit, giving "&pr1nm", and as product 3 of list 2, giving
// "&il2pi3nm".
class ZOREcommerceProduct : public ZOREcommerceRecord {
 public:
  ZOREcommerceProduct& setId(const os::Value& v) { return set(v, "id"); }
  ZOREcommerceProduct& setName(const os::Value& v) { return set(v, "nm"); }
  ZOREcommerceProduct& setBrand(const os::Value& v) { return set(v, "br"); }
  ZOREcommerceProduct& setCategory(const os::Value& v) { return set(v, "ca"); }
  ZOREcommerceProduct& setVariant(const os::Value& v) { return set(v, "va"); }
  // Uses the number conversion, as quantity and position do; id, name and the other text fields
  // use the string one.
  ZOREcommerceProduct& setPrice(const os::Value& v) { return setNum(v, "pr"); }
  ZOREcommerceProduct& setQuantity(const os::Value& v) { return setNum(v, "qt"); }
  ZOREcommerceProduct& setCouponCode(const os::Value& v) { return set(v, "cc"); }
  ZOREcommerceProduct& setPosition(const os::Value& v) { return setNum(v, "ps"); }
  ZOREcommerceProduct& setCustomDimension(uint64_t index, const os::Value& v);
  ZOREcommerceProduct& setCustomMetric(uint64_t index, const os::Value& v);
  // Fields "&pr<index><key>" (key without a leading "&").
  os::Dictionary buildWithIndex(uint64_t index) const;
  // Fields "&il<list>pi<index><key>".
  os::Dictionary buildWithListIndex(uint64_t listIndex, uint64_t index) const;

 private:
  // Returns *this instead of the result of setString, whose base type has no product setters to
  // chain.
  ZOREcommerceProduct& set(const os::Value& v, const char* k) {
    setString(v, k);
    return *this;
  }
  ZOREcommerceProduct& setNum(const os::Value& v, const char* k) {
    setNumber(v, k);
    return *this;
  }
};
