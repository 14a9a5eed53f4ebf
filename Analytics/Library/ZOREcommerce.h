// The enhanced-ecommerce records a hit builder takes: ZOREcommerceProduct,
// ZOREcommercePromotion and ZOREcommerceProductAction, each a dictionary of
// field suffixes (or, for the action, field names) to strings or explicit
// nulls, with setters that return the record for chaining. Numbers become
// their decimal text; a null value stores the explicit null; an empty key
// logs "nil key not allowed in setString" (or "...setNumber") and changes
// nothing.
#pragma once

#include <cstdint>
#include <string>

#include "os/foundation/Value.h"

// Shared storage and checked setters for the record classes below. Both setters return the base
// type, so the derived classes wrap them to keep a chain of calls on their own type.
class ZOREcommerceRecord {
 public:
  ZOREcommerceRecord& setString(const os::Value& value, const std::string& key);
  ZOREcommerceRecord& setNumber(const os::Value& value, const std::string& key);
  // Hands out the live dictionary, not a copy: later setter calls show through the reference,
  // which is valid only as long as the record.
  const os::Dictionary& parameters() const { return parameters_; }
  // Replaces the whole dictionary and skips the empty-key check and the value conversion of
  // setString and setNumber, so the caller must pass keys and values already in their stored form.
  void setParameters(os::Dictionary parameters) { parameters_ = std::move(parameters); }

 protected:
  // Protected so that the build methods of the derived classes can read it directly.
  os::Dictionary parameters_;
};

// A product does not know its own index. Its keys are bare suffixes such as "nm", and the caller
// supplies the product and list numbers when building.
class ZOREcommerceProduct : public ZOREcommerceRecord {
 public:
  ZOREcommerceProduct& setId(const os::Value& v) { return set(v, "id"); }
  ZOREcommerceProduct& setName(const os::Value& v) { return set(v, "nm"); }
  ZOREcommerceProduct& setBrand(const os::Value& v) { return set(v, "br"); }
  ZOREcommerceProduct& setCategory(const os::Value& v) { return set(v, "ca"); }
  ZOREcommerceProduct& setVariant(const os::Value& v) { return set(v, "va"); }
  // Price, quantity and position go through setNum and so through the number conversion; the other
  // named setters use the string conversion.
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
  // Calls the base setter for its effect and returns *this, because the base reference that
  // setString returns could not be chained with product setters.
  ZOREcommerceProduct& set(const os::Value& v, const char* k) {
    setString(v, k);
    return *this;
  }
  ZOREcommerceProduct& setNum(const os::Value& v, const char* k) {
    setNumber(v, k);
    return *this;
  }
};

// Works like a product, with suffix keys that get their "&promo<index>" prefix only in
// buildWithIndex.
class ZOREcommercePromotion : public ZOREcommerceRecord {
 public:
  ZOREcommercePromotion& setId(const os::Value& v) { return set(v, "id"); }
  ZOREcommercePromotion& setName(const os::Value& v) { return set(v, "nm"); }
  ZOREcommercePromotion& setCreative(const os::Value& v) { return set(v, "cr"); }
  // Goes through the string conversion, unlike the position of a product, which is set as a
  // number.
  ZOREcommercePromotion& setPosition(const os::Value& v) { return set(v, "ps"); }
  // Fields "&promo<index><key>".
  os::Dictionary buildWithIndex(uint64_t index) const;

 private:
  ZOREcommercePromotion& set(const os::Value& v, const char* k) {
    setString(v, k);
    return *this;
  }
};

// The keys here are complete field names with their ampersand, because an action has no index to
// put in front of them.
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
  // No renaming is needed, so this returns the stored dictionary itself by reference. Copy it if
  // it must outlast the action or stay the same through later setter calls.
  const os::Dictionary& build() const { return parameters_; }

 private:
  ZOREcommerceProductAction& set(const os::Value& v, const char* k) {
    setString(v, k);
    return *this;
  }
  // Number counterpart of set(): it stores through setNumber and returns the action so that the
  // chain keeps its type.
  ZOREcommerceProductAction& setNum(const os::Value& v, const char* k) {
    setNumber(v, k);
    return *this;
  }
};
