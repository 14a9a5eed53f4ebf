// SKPayment and SKPaymentTransaction: a request to buy a quantity of a
// product, and the store's record of one payment's progress.
//
// What a caller may rely on:
//  - States carry the platform's numbers: purchasing 0, purchased 1, failed 2,
//    restored 3, deferred 4.
//  - A transaction is immutable once made (the payment queue makes a new one
//    for each state it reports); share it freely between threads.
//  - transactionDate is seconds since 1970; originalTransaction is set for a
//    restore or a renewal and names the first purchase.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Error.h"

namespace os::storekit {

enum class SKPaymentTransactionState : int64_t {
  Purchasing = 0,
  Purchased = 1,
  Failed = 2,
  Restored = 3,
  Deferred = 4,
};

struct SKPayment {
  std::string productIdentifier;
  int64_t quantity = 1;
};

class SKPaymentTransaction {
 public:
  struct Fields {
    SKPayment payment;
    SKPaymentTransactionState transactionState = SKPaymentTransactionState::Purchasing;
    std::optional<std::string> transactionIdentifier = {};
    std::optional<double> transactionDate = {};
    std::shared_ptr<const SKPaymentTransaction> originalTransaction = {};
    os::ErrorPtr error = {};
  };
  explicit SKPaymentTransaction(Fields fields) : f_(std::move(fields)) {}

  const SKPayment& payment() const { return f_.payment; }
  SKPaymentTransactionState transactionState() const { return f_.transactionState; }
  const std::optional<std::string>& transactionIdentifier() const {
    return f_.transactionIdentifier;
  }
  const std::optional<double>& transactionDate() const { return f_.transactionDate; }
  const std::shared_ptr<const SKPaymentTransaction>& originalTransaction() const {
    return f_.originalTransaction;
  }
  const os::ErrorPtr& error() const { return f_.error; }
  const Fields& fields() const { return f_; }

 private:
  Fields f_;
};
using SKPaymentTransactionPtr = std::shared_ptr<const SKPaymentTransaction>;

}  // namespace os::storekit
