/*
 * Tests the payment queue and the product request on a virtual clock, looking at results once
 * runUntilIdle has drained the pending work. The payment test follows one purchase from addPayment
 * through two observer callbacks to finishTransaction. The request test relies on a static
 * responder that requests share, so it sets the responder before start and clears it at the end.
 */
#include <gtest/gtest.h>

#include "os/dispatch/Dispatch.h"
#include "os/storekit/SKPaymentQueue.h"
#include "os/storekit/SKProductsRequest.h"

namespace os::storekit {
namespace {

// Adds one entry per callback to both vectors, so updates[i] and onMain[i] describe the same
// delivery.
struct RecordingObserver : SKPaymentTransactionObserver {
  std::vector<std::vector<SKPaymentTransactionPtr>> updates;
  std::vector<bool> onMain;
  void paymentQueue(const std::shared_ptr<SKPaymentQueue>&,
                    const std::vector<SKPaymentTransactionPtr>& t) override {
    updates.push_back(t);
    onMain.push_back(os::dispatch::isMainThread());
  }
};

TEST(SKPaymentQueueTest, PaymentIsPurchasedAndDeliveredToLiveObserversOnMain) {
  os::dispatch::VirtualTime clock(1700000000.0);
  SKPaymentQueue::resetDefaultQueue();
  auto queue = SKPaymentQueue::defaultQueue();
  auto observer = std::make_shared<RecordingObserver>();
  auto gone = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(observer);
  queue->addTransactionObserver(gone);
  // This drops the test's own reference to a registered observer, so the delivery below runs with
  // one observer still held here and one let go.
  gone.reset();

  queue->addPayment({"pro.unlock", 2});
  clock.runUntilIdle();
  ASSERT_EQ(observer->updates.size(), 2u);
  // The state is read after both deliveries, so Purchasing can still be seen here only if the
  // second callback brought a separate transaction object.
  EXPECT_EQ(observer->updates[0][0]->transactionState(), SKPaymentTransactionState::Purchasing);
  // This reference points into observer->updates and would dangle if that vector grew; the
  // observer is removed before the next delivery.
  const auto& bought = observer->updates[1][0];
  EXPECT_EQ(bought->transactionState(), SKPaymentTransactionState::Purchased);
  EXPECT_EQ(bought->payment().quantity, 2);
  ASSERT_TRUE(bought->transactionIdentifier());
  EXPECT_EQ(bought->transactionIdentifier()->size(), 16u);
  EXPECT_EQ(bought->transactionDate(), 1700000000.0);
  EXPECT_EQ(observer->onMain, (std::vector<bool>{true, true}));

  // A purchased transaction stays in the queue until finishTransaction is called with it.
  ASSERT_EQ(queue->transactions().size(), 1u);
  queue->finishTransaction(bought);
  EXPECT_TRUE(queue->transactions().empty());

  queue->removeTransactionObserver(observer);
  queue->deliverTransactions({bought});
  clock.runUntilIdle();
  EXPECT_EQ(observer->updates.size(), 2u);
}

struct RequestDelegate : SKProductsRequestDelegate {
  std::optional<SKProductsResponse> response;
  os::ErrorPtr error;
  // Counts responses and errors together, so a value of 1 rules out both a repeated answer and an
  // error after a response.
  int answers = 0;
  void productsRequest(const std::shared_ptr<SKProductsRequest>&,
                       const SKProductsResponse& r) override {
    response = r;
    ++answers;
  }
  void request(const std::shared_ptr<SKProductsRequest>&, const os::ErrorPtr& e) override {
    error = e;
    ++answers;
  }
};

TEST(SKProductsRequestTest, AnswersOnceFromTheResponderOrFailsWithoutOne) {
  os::dispatch::VirtualTime clock;
  EXPECT_EQ(SKProductsRequest::make({}), nullptr);

  SKProductsRequest::setResponder(nullptr);
  auto delegate = std::make_shared<RequestDelegate>();
  auto failing = SKProductsRequest::make({"a"});
  failing->setDelegate(delegate);
  failing->start();
  failing.reset();  // the request keeps itself alive until it answered
  clock.runUntilIdle();
  ASSERT_TRUE(delegate->error);
  EXPECT_EQ(delegate->error->domain, kSKErrorDomain);

  SKProductsRequest::setResponder([](const std::set<std::string>& ids, auto answer) {
    SKProductsResponse r;
    // The ids {a, bad} give one product priced 0.99 and one invalid identifier.
    for (const auto& id : ids) {
      if (id == "bad") {
        r.invalidProductIdentifiers.push_back(id);
      } else {
        r.products.push_back(std::make_shared<SKProduct>(SKProduct::Fields{id, "0.99"}));
      }
    }
    answer(r, nullptr);
    answer(r, nullptr);  // a second answer is ignored
  });
  auto answered = std::make_shared<RequestDelegate>();
  auto request = SKProductsRequest::make({"a", "bad"});
  request->setDelegate(answered);
  request->start();
  clock.runUntilIdle();
  EXPECT_EQ(answered->answers, 1);
  ASSERT_TRUE(answered->response);
  ASSERT_EQ(answered->response->products.size(), 1u);
  EXPECT_EQ(answered->response->products[0]->price(), "0.99");
  EXPECT_EQ(answered->response->invalidProductIdentifiers, std::vector<std::string>{"bad"});
  SKProductsRequest::setResponder(nullptr);
}

}  // namespace
}  // namespace os::storekit
