// APMInAppPurchaseTransactionReporter: reports the app's completed store
// purchases as the automatic events "_iap" (a purchase) and "_iapx" (a restore
// or repurchase the receipt reveals), with prices in micros of the currency.
//
// What a caller may rely on:
//  - paymentQueue() keeps the purchased transactions with a product
//    identifier, asks the store once for all products the cache does not know,
//    and reports them on the global queue; it never blocks the caller.
//  - Each purchase reported has "product_id", "price", "value", "quantity" and
//    "currency"; a purchase missing any of these is not reported.
//  - A batch that cannot be reported because the store could not describe its
//    products (21027), and a purchase whose product stayed unknown (40000),
//    lose their stored fingerprints again (through the engine), so that the
//    store's next delivery of the same transactions is reported then.
//  - transactionFingerprint(): the MD5 of a purchased transaction's
//    identifier as 32 lowercase hex digits; nothing for a transaction that is
//    not purchased or whose identifier is missing, empty or only "0" and "-".
// Thread-safe; several batches may be reported at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/APMInAppPurchaseItem.h"
#include "measurement/store/APMEvent.h"
#include "os/storekit/SKPaymentQueue.h"
#include "os/storekit/SKProduct.h"

class APMInAppPurchaseProductCache;
class APMPurchaseDatesStore;

class APMInAppPurchaseTransactionReporter
    : public std::enable_shared_from_this<APMInAppPurchaseTransactionReporter> {
 public:
  static std::shared_ptr<APMInAppPurchaseTransactionReporter> sharedInstance();
  APMInAppPurchaseTransactionReporter(std::shared_ptr<APMInAppPurchaseProductCache> cache,
                                      std::shared_ptr<APMPurchaseDatesStore> datesStore);

  // paymentQueue:updatedFilteredTransactions:
  void paymentQueue(const std::shared_ptr<os::storekit::SKPaymentQueue>& queue,
                    const std::vector<os::storekit::SKPaymentTransactionPtr>& transactions);
  void reportTransactionsFromArray(
      const std::vector<os::storekit::SKPaymentTransactionPtr>& transactions);
  static std::optional<std::string> transactionFingerprint(
      const os::storekit::SKPaymentTransactionPtr& transaction);

  // APMInAppPurchaseEventParameters with this reporter's dates store.
  std::optional<APMObjectMap> eventParameters(const os::storekit::SKProductPtr& product,
                                              const os::storekit::SKPaymentTransactionPtr& t,
                                              APMReceiptBytes receipt);

 private:
  void forgetFingerprints(const std::vector<os::storekit::SKPaymentTransactionPtr>& transactions);

  std::shared_ptr<APMInAppPurchaseProductCache> cache_;
  std::shared_ptr<APMPurchaseDatesStore> datesStore_;
};

// quantity × price × 1,000,000 in decimal arithmetic, then to a double and cut
// toward zero to a 64-bit integer (saturating at the ends of the range);
// nothing for a price that is not decimal text.
std::optional<int64_t> APMMicrosValue(const std::string& price, int64_t quantity);
