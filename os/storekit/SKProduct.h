// SKProduct: a product the store sells, as a products request answers it, and
// SKProductDiscount, the introductory price of a subscription.
//
// What a caller may rely on:
//  - Prices are decimal numbers kept as their plain decimal text ("0.99",
//    "4.99"), never a binary floating-point value, so a caller can do decimal
//    arithmetic on them; nothing means the product has no price.
//  - priceLocale's currency code is the ISO 4217 code ("USD"), or nothing.
//  - A product is immutable once made; share it freely between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace os::storekit {

struct SKLocale {
  std::optional<std::string> currencyCode;  // NSLocaleCurrencyCode
};

class SKProductDiscount {
 public:
  explicit SKProductDiscount(std::optional<std::string> price) : price_(std::move(price)) {}
  const std::optional<std::string>& price() const { return price_; }

 private:
  std::optional<std::string> price_;
};

class SKProduct {
 public:
  struct Fields {
    std::string productIdentifier;
    std::optional<std::string> price = {};
    SKLocale priceLocale = {};
    std::optional<std::string> localizedTitle = {};
    std::shared_ptr<const SKProductDiscount> introductoryPrice = {};
  };
  explicit SKProduct(Fields fields) : f_(std::move(fields)) {}

  const std::string& productIdentifier() const { return f_.productIdentifier; }
  const std::optional<std::string>& price() const { return f_.price; }
  const SKLocale& priceLocale() const { return f_.priceLocale; }
  const std::optional<std::string>& localizedTitle() const { return f_.localizedTitle; }
  const std::shared_ptr<const SKProductDiscount>& introductoryPrice() const {
    return f_.introductoryPrice;
  }

 private:
  Fields f_;
};
using SKProductPtr = std::shared_ptr<const SKProduct>;

// Registers the framework's class names with os::runtime ("SKPaymentQueue",
// "SKProduct", "SKProductDiscount" answering "price", "SKProductsRequest",
// "SKPaymentTransaction"), so that code that looks them up by name finds them.
// Idempotent.
void registerStoreKitClasses();

}  // namespace os::storekit
