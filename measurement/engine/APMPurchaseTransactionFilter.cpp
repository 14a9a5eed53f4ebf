/*
 * Narrows the payment queue's transactions down to new purchases before they are reported. The
 * observer gets the scheduler and database through the engine link and moves to the worker queue;
 * the filter drops unfinished and repeated purchases there, then passes the rest to the reporter
 * on a global queue. When the duplicate check cannot be made, the purchase is kept.
 */
#include "measurement/engine/APMPurchaseTransactionFilter.h"

#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/APMInAppPurchaseTransactionReporter.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMDatabase.h"
#include "os/dispatch/Dispatch.h"

using os::storekit::SKPaymentTransactionPtr;
using os::storekit::SKPaymentTransactionState;

// The callback gets the kept transactions in their original order, and is called even when none
// are left. Without a callback nothing is checked, so no fingerprint is saved either.
void APMPurchaseTransactionFilter::filter(const std::shared_ptr<APMScheduler>& scheduler,
                                          const std::shared_ptr<APMDatabase>& database,
                                          std::vector<SKPaymentTransactionPtr> transactions,
                                          Callback callback) {
  if (!callback) return;
  auto work = [database, transactions = std::move(transactions), callback] {
    const auto& monitor = APMMonitor::shared();
    std::vector<SKPaymentTransactionPtr> kept;
    // With deduplication off the list passes through whole, including transactions in other
    // states.
    if (!APMMeasurement::remoteConfig()->dedupePurchasesEnabled()) {
      kept = transactions;
    } else {
      for (const auto& t : transactions) {
        // Skipped before the fingerprint is saved, so an unfinished transaction cannot make its
        // later purchase look like a duplicate.
        if (!t || t->transactionState() != SKPaymentTransactionState::Purchased) continue;
        const std::string product = t->payment().productIdentifier;
        auto fingerprint = APMInAppPurchaseTransactionReporter::transactionFingerprint(t);
        if (!fingerprint || fingerprint->empty()) {
          monitor->logWithLevel(1, 23139,
                                "Purchase has nil or empty fingerprint. Purchase will not be "
                                "checked for duplicates. Product ID",
                                product);
          kept.push_back(t);
          continue;
        }
        os::ErrorPtr error;
        // Stays empty when there is no database or the insert failed; otherwise it tells whether
        // the fingerprint was new. Checking and saving are one step, so of two equal fingerprints
        // in one list the first is kept and the second dropped.
        std::optional<bool> isNew;
        if (database)
          isNew = database->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error);
        if (!isNew) {
          monitor->logWithLevel(1, 23140,
                                "Failed to save purchase fingerprint. Purchase will not be checked "
                                "for duplicates. Product ID, error",
                                product, APMMonitorContext(error));
          kept.push_back(t);
          continue;
        }
        if (!*isNew) {
          monitor->logWithLevel(
              4, 23141, "Purchase is a duplicate and will not be reported. Product ID", product);
          continue;
        }
        kept.push_back(t);
      }
    }
    os::dispatch::Queue::global()->async([callback, kept] { callback(kept); });
  };
  // Without a scheduler the filtering runs on the calling thread; the callback still comes on a
  // global queue.
  if (scheduler) {
    scheduler->scheduleOnWorkerQueueBlockID("APMMeasurement:4125", std::move(work));
  } else {
    work();
  }
}

std::shared_ptr<APMPaymentTransactionObserver> APMPaymentTransactionObserver::sharedInstance() {
  static const auto& instance = *new auto(std::make_shared<APMPaymentTransactionObserver>());
  return instance;
}

void APMPaymentTransactionObserver::paymentQueue(
    const std::shared_ptr<os::storekit::SKPaymentQueue>& queue,
    const std::vector<SKPaymentTransactionPtr>& transactions) {
  auto link = APMEngineLink::current();
  // The link may lack its functions, or the scheduler function may return null; in either case the
  // update is ignored.
  if (!link->scheduler || !link->database) return;
  auto scheduler = link->scheduler();
  if (!scheduler) return;
  // The function is copied, not called, so the database is looked up only once the block runs on
  // the worker queue.
  auto databaseOf = link->database;
  scheduler->scheduleOnWorkerQueueBlockID(
      "APMAnalytics:paymentQueue", [scheduler, databaseOf, queue, transactions] {
        APMPurchaseTransactionFilter::filter(
            scheduler, databaseOf(), transactions,
            [queue](const std::vector<SKPaymentTransactionPtr>& kept) {
              APMInAppPurchaseTransactionReporter::sharedInstance()->paymentQueue(queue, kept);
            });
      });
}
