#include "os/storekit/SKPaymentQueue.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "os/dispatch/Dispatch.h"

namespace os::storekit {

namespace {
std::mutex gDefaultMutex;
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<SKPaymentQueue>& gDefault() {
  static auto* p = new std::shared_ptr<SKPaymentQueue>;
  return *p;
}
}  // namespace

std::shared_ptr<SKPaymentQueue> SKPaymentQueue::defaultQueue() {
  std::lock_guard lock(gDefaultMutex);
  if (!gDefault()) gDefault() = std::make_shared<SKPaymentQueue>();
  return gDefault();
}

void SKPaymentQueue::resetDefaultQueue() {
  std::lock_guard lock(gDefaultMutex);
  gDefault() = std::make_shared<SKPaymentQueue>();
}

void SKPaymentQueue::addTransactionObserver(
    const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  if (!observer) return;
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
}

void SKPaymentQueue::removeTransactionObserver(
    const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [&](const auto& weak) {
    auto strong = weak.lock();
    return !strong || strong == observer;
  });
}

void SKPaymentQueue::setPaymentHandler(PaymentHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void SKPaymentQueue::addPayment(const SKPayment& payment) {
  PaymentHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  SKPaymentTransactionPtr result;
  if (handler) {
    result = handler(payment);
  } else {
    char id[32];
    std::snprintf(id, sizeof id, "%016llu",
                  static_cast<unsigned long long>(os::dispatch::random64() % 10000000000000000ULL));
    result = std::make_shared<const SKPaymentTransaction>(
        SKPaymentTransaction::Fields{payment, SKPaymentTransactionState::Purchased, std::string(id),
                                     os::dispatch::now(), nullptr, nullptr});
  }
  auto purchasing = std::make_shared<const SKPaymentTransaction>(
      SKPaymentTransaction::Fields{payment, SKPaymentTransactionState::Purchasing, {}, {}, {}, {}});
  deliverTransactions({purchasing});
  if (result) deliverTransactions({result});
}

void SKPaymentQueue::deliverTransactions(const std::vector<SKPaymentTransactionPtr>& transactions) {
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& t : transactions) {
      if (!t || t->transactionState() == SKPaymentTransactionState::Purchasing) continue;
      if (std::find(pending_.begin(), pending_.end(), t) == pending_.end()) pending_.push_back(t);
    }
    observers = observers_;
  }
  auto self = shared_from_this();
  os::dispatch::asyncMain([self, observers, transactions] {
    for (const auto& weak : observers) {
      if (auto observer = weak.lock()) observer->paymentQueue(self, transactions);
    }
  });
}

void SKPaymentQueue::finishTransaction(const SKPaymentTransactionPtr& transaction) {
  std::lock_guard lock(mutex_);
  std::erase(pending_, transaction);
}

std::vector<SKPaymentTransactionPtr> SKPaymentQueue::transactions() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace os::storekit
