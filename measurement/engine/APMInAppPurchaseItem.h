// APMInAppPurchaseItem: one in-app purchase record of the store receipt, and
// the byte-pattern reader that finds it.
//
// The receipt is DER. Each attribute is SEQUENCE { INTEGER type, INTEGER
// version, OCTET STRING value }; an in-app purchase record is the attribute of
// type 17 whose value holds the attributes of one purchase. The reader does
// not decode the container: it matches byte patterns at offsets, with 255 as
// a wildcard byte that is captured; the last captured byte is the length of
// the value that follows the pattern.
//
// What a caller may rely on:
//  - Every function reads only within the bytes it is given, whatever they
//    hold (truncated, malformed or hostile receipts answer nothing).
//  - Views, never copies: the receipt is read in place.
//  - APMInAppPurchaseItemFromRecord answers an item only for a record that
//    starts at the first byte and names the requested product.
//  - APMFindInAppPurchaseItem scans from an offset upwards and answers the
//    first record of the product with the offset it starts at; the next
//    record of the same product is found by scanning on from offset + 1.
//  - Reading never judges whether a receipt is genuine.
// Any thread; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using APMReceiptBytes = std::span<const uint8_t>;

class APMInAppPurchaseItem {
 public:
  bool isFreeTrial() const { return freeTrial; }
  bool isIntroductoryOffer() const { return introductoryOffer; }

  bool freeTrial = false;
  bool introductoryOffer = false;
  std::optional<std::string> subscriptionExpirationDateIA5String;
  std::string productID;
  std::optional<std::string> originalTransactionID;
  std::optional<std::string> transactionID;
  std::optional<int64_t> purchaseType;
};
using APMInAppPurchaseItemPtr = std::shared_ptr<const APMInAppPurchaseItem>;

// The value bytes that follow `pattern` at `offset` of `data`, or nothing.
std::optional<APMReceiptBytes> APMReceiptPatternMatch(APMReceiptBytes pattern, APMReceiptBytes data,
                                                      int64_t offset);
// The record-start pattern (02 01 11 02 01 version 04) at `offset`.
std::optional<APMReceiptBytes> APMReceiptPurchaseRecordStart(APMReceiptBytes data, int64_t offset);
APMInAppPurchaseItemPtr APMInAppPurchaseItemFromRecord(APMReceiptBytes data,
                                                       std::string_view productIdentifier);
APMInAppPurchaseItemPtr APMInAppPurchaseItemAtOffset(APMReceiptBytes receipt, int64_t offset,
                                                     std::string_view productIdentifier);

struct APMFoundInAppPurchaseItem {
  APMInAppPurchaseItemPtr item;
  int64_t offset = -1;
};
// The first record of the product at `from` or later; an empty item when none.
APMFoundInAppPurchaseItem APMFindInAppPurchaseItem(APMReceiptBytes receipt,
                                                   std::string_view productIdentifier,
                                                   int64_t from = 0);
