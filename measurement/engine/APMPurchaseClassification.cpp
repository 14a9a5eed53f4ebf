/*
 * Decides what kind of purchase a transaction is and marks it with flags on a copy of its
 * parameters. A stored date for the product settles the matter first; without one, the receipt is
 * searched for the product's records. Finding a record at the regular price stores the
 * transaction's date, so the next purchase takes the short path. The first branch that fits
 * returns, so the order of the tests is part of the result.
 */
#include "measurement/engine/APMPurchaseClassification.h"

#include "measurement/engine/APMPurchaseDatesStore.h"
#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMValue.h"

namespace {

void logClassification(int level, int64_t code, std::string_view message) {
  APMMonitor::shared()->logWithLevel(level, code, message);
}

void addFlag(APMObjectMap& parameters, const char* name) {
  parameters[name] = APMInt64Object(1);
}

bool nonEmpty(const std::optional<std::string>& s) {
  return s && !s->empty();
}

// A missing, zero or negative date is not stored, since any stored date makes later purchases skip
// the receipt.
void storeDateIfSet(APMPurchaseDatesStore& store, std::string_view product,
                    std::optional<double> date) {
  if (date && *date > 0) store.setDate(*date, product);
}

}  // namespace

APMObjectMap APMClassifyPurchaseWithReceipt(const APMObjectMap& parameters,
                                            std::string_view productIdentifier,
                                            const std::optional<std::string>& transactionID,
                                            const std::optional<std::string>& originalTransactionID,
                                            std::optional<double> transactionDate,
                                            APMReceiptBytes receipt,
                                            APMPurchaseDatesStore& datesStore) {
  APMObjectMap result = parameters;
  // Only logged: classification goes on, and the ID comparisons below do not count a missing ID as
  // a mismatch.
  if (!nonEmpty(transactionID)) {
    logClassification(4, 40003, "Transaction ID cannot be nil or empty.");
  }
  // Comes before the store lookup, so with an empty receipt even a product that has a stored date
  // comes back unflagged.
  if (receipt.empty()) return result;

  if (const auto stored = datesStore.dateForProduct(productIdentifier)) {
    // With 1000 stored, a transaction dated 1000 is "invalid"; one dated 1500 is a subscription
    // and moves the store to 1500; one dated 900, or without a date, is a subscription and leaves
    // 1000 in place.
    if (transactionDate && *transactionDate == *stored) {
      logClassification(5, 40013,
                        "Found a repurchase of an auto-renewable subscription or a non-consumable "
                        "product");
      addFlag(result, "invalid");
    } else {
      if (transactionDate && *transactionDate > *stored) {
        datesStore.setDate(*transactionDate, productIdentifier);
      }
      logClassification(5, 40014,
                        "Found a transaction in the cache. Transaction will be reported as an "
                        "auto-renewable subscription");
      addFlag(result, "subscription");
    }
    return result;
  }

  const auto first = APMFindInAppPurchaseItem(receipt, productIdentifier);
  if (!first.item) {
    APMMonitor::shared()->logWithLevel(
        2, 40004,
        "Cannot find any purchase of the product. The transaction will be reported as consumable "
        "by default.",
        APMMonitorContext(std::string(productIdentifier)));
    return result;
  }
  const auto& record = *first.item;

  // A record without an expiration date is not taken for an auto-renewable subscription, and no
  // date is stored for it.
  if (!record.subscriptionExpirationDateIA5String) {
    // The transaction's own IDs are compared first: "200" with the original "100" is a restore or
    // repurchase. If they are equal or one is missing, the IDs in the receipt's record decide.
    if (nonEmpty(transactionID) && nonEmpty(originalTransactionID) &&
        *transactionID != *originalTransactionID) {
      logClassification(4, 40005, "Found a restore/repurchase of a non-consumable product");
      addFlag(result, "invalid");
    } else if (nonEmpty(record.transactionID) && nonEmpty(record.originalTransactionID) &&
               *record.transactionID == *record.originalTransactionID) {
      logClassification(5, 40006,
                        "Found the first original purchase of any product. Transaction will be "
                        "reported as consumable by default");
      if (record.purchaseType == 2) addFlag(result, "subscription");
    } else {
      logClassification(2, 40007,
                        "The transaction ID and original transaction ID are not the same in the "
                        "receipt. Transaction will be reported as consumable by default");
    }
    return result;
  }

  if (!record.isFreeTrial() && !record.isIntroductoryOffer()) {
    storeDateIfSet(datesStore, productIdentifier, transactionDate);
    logClassification(5, 40008, "Transaction will be reported as an auto-renewable subscription");
    addFlag(result, "subscription");
    return result;
  }

  // The first record is a trial or introductory offer, so look for a regular one after it. Each
  // search starts one past the last match, or it would find the same record for ever: matches at
  // 120 and 480 give searches from 121 and 481.
  for (int64_t from = first.offset + 1;;) {
    const auto next = APMFindInAppPurchaseItem(receipt, productIdentifier, from);
    if (!next.item) break;
    if (!next.item->isFreeTrial() && !next.item->isIntroductoryOffer()) {
      storeDateIfSet(datesStore, productIdentifier, transactionDate);
      logClassification(5, 40010,
                        "Transaction will be reported as a renewing auto-renewable subscription");
      addFlag(result, "subscription");
      return result;
    }
    from = next.offset + 1;
  }

  // Only trial or introductory records were found. No date is stored, so the next purchase reads
  // the receipt again and can find a regular record by then.
  addFlag(result, "subscription");
  if (record.isFreeTrial()) {
    addFlag(result, "free_trial");
    if (nonEmpty(transactionID) && nonEmpty(originalTransactionID) &&
        *transactionID != *originalTransactionID) {
      logClassification(4, 40011, "Found a repurchase of a free-trial auto-renewable subscription");
      // A repeated trial leaves with "subscription", "free_trial" and "invalid" together, and
      // skips the introductory-offer check.
      addFlag(result, "invalid");
      return result;
    }
    logClassification(5, 40009,
                      "Transaction will be reported as a free-trial auto-renewable subscription "
                      "with price 0");
  }
  // With the remote switch off, an introductory offer is reported as a subscription without the
  // discount flag.
  if (APMMeasurement::remoteConfig()->isIAPIntroductoryOfferEnabled() &&
      record.isIntroductoryOffer()) {
    addFlag(result, "price_is_discounted");
    logClassification(5, 40018,
                      "Transaction will be reported as introductory offer of an auto-renewable "
                      "subscription");
  }
  return result;
}
