// SKPaymentQueue: the store's queue of payments and the observers that hear
// about their transactions.
//
// What a caller may rely on:
//  - defaultQueue() is the one queue of the process.
//  - Observers are held weakly; each update is delivered on the main queue,
//    to every observer alive at that moment, in the order they were added,
//    with the transactions in the order given.
//  - deliverTransactions() is how the store (a test, or the local run's store
//    stand-in) reports transactions; the same transaction may be delivered
//    again, as the store does until it is finished.
//  - addPayment() asks the payment handler (set by a test or the local run)
//    for the transaction of a payment; without one, the payment is purchased
//    at once with a fresh identifier and the current date. Either way the
//    observers get a purchasing and then the resulting transaction.
//  - finishTransaction() removes the transaction from transactions().
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "os/storekit/SKPaymentTransaction.h"

namespace os::storekit {

class SKPaymentQueue;

class SKPaymentTransactionObserver {
 public:
  virtual ~SKPaymentTransactionObserver() = default;
  // paymentQueue:updatedTransactions:
  virtual void paymentQueue(const std::shared_ptr<SKPaymentQueue>& queue,
                            const std::vector<SKPaymentTransactionPtr>& transactions) = 0;
};

class SKPaymentQueue : public std::enable_shared_from_this<SKPaymentQueue> {
 public:
  using PaymentHandler = std::function<SKPaymentTransactionPtr(const SKPayment&)>;

  static std::shared_ptr<SKPaymentQueue> defaultQueue();
  // Tests: a fresh default queue (no observers, no transactions, no handler).
  static void resetDefaultQueue();

  void addTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer);
  void removeTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer);

  void addPayment(const SKPayment& payment);
  void setPaymentHandler(PaymentHandler handler);
  void deliverTransactions(const std::vector<SKPaymentTransactionPtr>& transactions);
  void finishTransaction(const SKPaymentTransactionPtr& transaction);
  // Transactions delivered and not finished, oldest first.
  std::vector<SKPaymentTransactionPtr> transactions() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers_;
  std::vector<SKPaymentTransactionPtr> pending_;
  PaymentHandler handler_;
};

}  // namespace os::storekit
