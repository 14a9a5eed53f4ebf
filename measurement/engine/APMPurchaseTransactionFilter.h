// APMPurchaseTransactionFilter: removes store transactions that were reported
// before, by their fingerprints in the database's purchase table, and the
// payment-queue observer that sends the rest to the purchase reporter.
//
// What a caller may rely on:
//  - filter() calls back exactly once, asynchronously on the global queue,
//    never on the worker queue, with the kept transactions in the order given.
//  - With "measurement.upload.dedupe_purchases_enabled" off the callback gets
//    every transaction given; on, only purchased ones, each at most once over
//    the life of the database: a transaction without a fingerprint, or whose
//    fingerprint cannot be saved, is kept (and logged).
//  - The observer does its work on the worker queue and the global queue,
//    never on the caller's thread; without a running engine (no worker queue
//    or database) it reports nothing.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "os/storekit/SKPaymentQueue.h"

class APMDatabase;
class APMScheduler;

class APMPurchaseTransactionFilter {
 public:
  using Callback = std::function<void(const std::vector<os::storekit::SKPaymentTransactionPtr>&)>;
  // filterPurchaseTransactions:callback:
  static void filter(const std::shared_ptr<APMScheduler>& scheduler,
                     const std::shared_ptr<APMDatabase>& database,
                     std::vector<os::storekit::SKPaymentTransactionPtr> transactions,
                     Callback callback);
};

class APMPaymentTransactionObserver : public os::storekit::SKPaymentTransactionObserver {
 public:
  static std::shared_ptr<APMPaymentTransactionObserver> sharedInstance();
  // paymentQueue:updatedTransactions:
  void paymentQueue(
      const std::shared_ptr<os::storekit::SKPaymentQueue>& queue,
      const std::vector<os::storekit::SKPaymentTransactionPtr>& transactions) override;
};
