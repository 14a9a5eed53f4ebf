// APMClassifyPurchaseWithReceipt: tells a consumable purchase from a
// subscription, a renewal, a free trial, an introductory offer or a restore,
// by the product's records in the store receipt and the dates of earlier
// subscription purchases (APMPurchaseDatesStore).
//
// What a caller may rely on:
//  - The result is the given parameters plus any of "subscription",
//    "free_trial", "price_is_discounted" and "invalid", each the 64-bit
//    integer 1; the given map is not changed.
//  - An empty, unreadable or foreign receipt never fails the purchase: the
//    parameters come back as given (a plain purchase).
//  - Once a product has a stored date, its purchases are classified from the
//    store alone: the same date again is "invalid" (a repurchase), any other a
//    subscription, and a newer date moves the stored one forward.
// Any thread; several classifications may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "measurement/engine/APMInAppPurchaseItem.h"
#include "measurement/store/APMEvent.h"

class APMPurchaseDatesStore;

APMObjectMap APMClassifyPurchaseWithReceipt(const APMObjectMap& parameters,
                                            std::string_view productIdentifier,
                                            const std::optional<std::string>& transactionID,
                                            const std::optional<std::string>& originalTransactionID,
                                            std::optional<double> transactionDate,
                                            APMReceiptBytes receipt,
                                            APMPurchaseDatesStore& datesStore);
