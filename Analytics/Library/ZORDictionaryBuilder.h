// ZORDictionaryBuilder: builds one hit dictionary, with class operations for
// the common hit types and campaign values taken from a URL.
//
// What a caller may rely on:
//  - Values are strings or the explicit null (Null), which hides the
//    tracker's permanent value of that field for this hit and is left out of
//    the request. Constructor arguments pass through valueForString() or
//    valueForNumber(), so a null argument stores the explicit null.
//  - build() lays over the plain fields, in this order: the product action's
//    fields, the products ("&pr<n>..."), the promotions ("&promo<n>..."),
//    and the impression lists ("&il<n>nm", "&il<n>ls", "&il<n>pi<m>...").
//  - setCampaignParametersFromUrl() sets all eleven campaign fields: the
//    URL's values, the explicit null for the absent ones.
//  - One thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Analytics/Library/ZOREcommerceProduct.h"
#include "Analytics/Library/ZOREcommerceProductAction.h"
#include "Analytics/Library/ZOREcommercePromotion.h"
#include "os/foundation/Value.h"

class ZORDictionaryBuilder {
 public:
  ZORDictionaryBuilder& set(const os::Value& value, const std::string& key);
  ZORDictionaryBuilder& zor_set(const os::Value& value, const std::string& key);
  // Keys must be strings: os::Dictionary keys always are; values that are
  // neither strings nor the explicit null log "Unexpected value type: " and
  // are skipped.
  ZORDictionaryBuilder& setAll(const os::Dictionary& values);
  std::optional<std::string> get(const std::string& key);
  os::Dictionary build() const;
  ZORDictionaryBuilder& setCampaignParametersFromUrl(const std::string& url);
  ZORDictionaryBuilder& setProductAction(const ZOREcommerceProductAction& action);
  ZORDictionaryBuilder& addProduct(const ZOREcommerceProduct& product);
  ZORDictionaryBuilder& addProductImpression(const ZOREcommerceProduct& product,
                                             const os::Value& impressionList,
                                             const os::Value& impressionSource);
  ZORDictionaryBuilder& addPromotion(const ZOREcommercePromotion& promotion);

  static os::Value valueForNumber(const os::Value& number);
  static os::Value valueForString(const os::Value& string);

  static ZORDictionaryBuilder createAppView();
  static ZORDictionaryBuilder createScreenView();
  static ZORDictionaryBuilder createEventWithCategory(const os::Value& category,
                                                      const os::Value& action,
                                                      const os::Value& label,
                                                      const os::Value& value);
  static ZORDictionaryBuilder zor_exceptionWithDescription(const os::Value& description,
                                                           const os::Value& fatal);
  static ZORDictionaryBuilder createExceptionWithDescription(const os::Value& description,
                                                             const os::Value& fatal);
  static ZORDictionaryBuilder createItemWithTransactionId(
      const os::Value& transactionId, const os::Value& name, const os::Value& sku,
      const os::Value& category, const os::Value& price, const os::Value& quantity,
      const os::Value& currencyCode);
  static ZORDictionaryBuilder createSocialWithNetwork(const os::Value& network,
                                                      const os::Value& action,
                                                      const os::Value& target);
  static ZORDictionaryBuilder createTimingWithCategory(const os::Value& category,
                                                       const os::Value& interval,
                                                       const os::Value& name,
                                                       const os::Value& label);
  static ZORDictionaryBuilder createTransactionWithId(
      const os::Value& transactionId, const os::Value& affiliation, const os::Value& revenue,
      const os::Value& tax, const os::Value& shipping, const os::Value& currencyCode);

  const os::Dictionary& parameters() const { return parameters_; }

 private:
  struct ImpressionList {
    os::Value name;
    std::string source;
    std::vector<ZOREcommerceProduct> products;
  };
  os::Dictionary parameters_;
  std::vector<ImpressionList> impressionLists_;  // in order of first use
  std::vector<ZOREcommerceProduct> products_;
  std::vector<ZOREcommercePromotion> promotions_;
  std::optional<ZOREcommerceProductAction> productAction_;
};
