/*
 * Reads in-app purchase records straight out of the receipt bytes by comparing fixed byte patterns
 * at successive offsets. APMFindInAppPurchaseItem walks the receipt, tests each offset for a
 * record start and hands a hit to APMInAppPurchaseItemAtOffset, which passes the rest of the
 * receipt to APMInAppPurchaseItemFromRecord. That reader tries the field patterns position by
 * position until the next record starts, then copies the values into an item. The comparisons go
 * through APMReceiptPatternMatch, which checks pattern and value against the end of the data.
 */
#include "measurement/engine/APMInAppPurchaseItem.h"

#include <array>

#include "measurement/runtime/APMMonitor.h"

namespace {

constexpr uint8_t kAny = 255;

// The one wildcard is the version byte, so a match hands back as many bytes as the version says,
// not the record's value; callers here test just whether there is a match. A version of 0 does not
// match.
constexpr std::array<uint8_t, 7> kRecordStart{0x02, 0x01, 0x11, 0x02, 0x01, kAny, 0x04};

struct FieldPattern {
  std::array<uint8_t, 11> bytes;
};

// Three wildcards: the version, the length of the OCTET STRING and the length of the inner value.
// The matcher keeps the last, so the inner length must stay the final byte of the pattern.
constexpr FieldPattern field(uint8_t type, uint8_t innerTag) {
  return {{0x02, 0x02, 0x06, type, 0x02, 0x01, kAny, 0x04, kAny, innerTag, kAny}};
}

enum Field {
  kProductID,
  kTransactionID,
  kOriginalTransactionID,
  kPurchaseType,
  kExpiration,
  kFreeTrial,
  kIntroductoryOffer,
  kFieldCount
};

// Indexed by Field, so the order here must follow the enum.
constexpr std::array<FieldPattern, kFieldCount> kFields{
    field(0xA6, 0x0C), field(0xA7, 0x0C), field(0xA9, 0x0C), field(0xAB, 0x02),
    field(0xAC, 0x16), field(0xB1, 0x02), field(0xB7, 0x02)};

void logReceipt(int64_t code, std::string_view message) {
  APMMonitor::shared()->logWithLevel(5, code, message);
}

void logReceipt(int64_t code, std::string_view message, int64_t context) {
  APMMonitor::shared()->logWithLevel(5, code, message, APMMonitorContext(context));
}

std::optional<std::string> text(const std::optional<APMReceiptBytes>& value) {
  if (!value || value->empty()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value->data()), value->size());
}

// A one-byte flag: 1 is yes, 0 no; anything else is no with a log line.
bool flag(const std::optional<APMReceiptBytes>& value, int64_t valueCode,
          std::string_view valueMessage, int64_t lengthCode, std::string_view lengthMessage) {
  // A missing field counts as length 0 and is logged as such before the answer no.
  const size_t length = value ? value->size() : 0;
  if (length != 1) {
    logReceipt(lengthCode, lengthMessage, static_cast<int64_t>(length));
    return false;
  }
  const uint8_t byte = (*value)[0];
  if (byte == 1) return true;
  if (byte != 0) logReceipt(valueCode, valueMessage, byte);
  return false;
}

}  // namespace

std::optional<APMReceiptBytes> APMReceiptPatternMatch(APMReceiptBytes pattern, APMReceiptBytes data,
                                                      int64_t offset) {
  if (offset < 0 || data.empty() || pattern.empty()) return std::nullopt;
  const uint64_t start = static_cast<uint64_t>(offset);
  // Testing start first keeps the subtraction from wrapping below zero. At least one byte must
  // follow the pattern: 11 pattern bytes need 12 or more from the offset on.
  if (start >= data.size() || pattern.size() >= data.size() - start) return std::nullopt;
  bool captured = false;
  uint8_t last = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const uint8_t byte = data[start + i];
    if (pattern[i] == kAny) {
      captured = true;
      last = byte;
    } else if (pattern[i] != byte) {
      return std::nullopt;
    }
  }
  // For 02 02 06 A6 02 01 01 04 05 0C 03 61 62 63 the wildcards capture 1, 5 and 3, so the answer
  // is the 3 bytes after the pattern. A length of 0 is no match, which makes an empty field look
  // like a missing one.
  if (!captured || last == 0) return std::nullopt;
  const uint64_t valueStart = start + pattern.size();
  if (last > data.size() - valueStart) return std::nullopt;
  // A byte of 128 or more opens a DER long-form length; the fields read here
  // are far shorter, so it is taken as it stands, within the data.
  if (last >= 128) logReceipt(39027, "Data is longer than 127");
  return data.subspan(valueStart, last);
}

std::optional<APMReceiptBytes> APMReceiptPurchaseRecordStart(APMReceiptBytes data, int64_t offset) {
  return APMReceiptPatternMatch(kRecordStart, data, offset);
}

APMInAppPurchaseItemPtr APMInAppPurchaseItemFromRecord(APMReceiptBytes data,
                                                       std::string_view productIdentifier) {
  if (data.empty()) {
    logReceipt(39024, "Subdata does not contain PI");
    return nullptr;
  }
  std::array<std::optional<APMReceiptBytes>, kFieldCount> found;
  for (size_t offset = 0; offset < data.size(); ++offset) {
    const auto at = static_cast<int64_t>(offset);
    // Only positions where a field could begin are worth a look.
    if (data[offset] != 0x02) continue;
    const bool recordStart = APMReceiptPurchaseRecordStart(data, at).has_value();
    if (offset == 0 && !recordStart) return nullptr;
    // The data may run on to the end of the receipt, so the next record start marks the end of
    // this one; otherwise fields missing here would be filled from the next purchase.
    if (offset > 0 && recordStart) break;
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (found[f]) continue;
      found[f] = APMReceiptPatternMatch(kFields[f].bytes, data, at);
      // A record of another product is given up as soon as its identifier is read, without a log
      // line, since a scan may pass many of them.
      if (f == kProductID && found[f]) {
        const auto& id = *found[f];
        if (std::string_view(reinterpret_cast<const char*>(id.data()), id.size()) !=
            productIdentifier) {
          return nullptr;
        }
      }
    }
  }
  if (!found[kProductID]) {
    logReceipt(39024, "Subdata does not contain PI");
    return nullptr;
  }
  auto item = std::make_shared<APMInAppPurchaseItem>();
  item->productID = std::string(productIdentifier);
  item->subscriptionExpirationDateIA5String = text(found[kExpiration]);
  item->originalTransactionID = text(found[kOriginalTransactionID]);
  item->transactionID = text(found[kTransactionID]);
  const auto& type = found[kPurchaseType];
  if (type && type->size() == 1) {
    item->purchaseType = (*type)[0];
  } else {
    logReceipt(39030, "Subdata PT unexpected length",
               static_cast<int64_t>(type ? type->size() : 0));
  }
  item->freeTrial = flag(found[kFreeTrial], 39025, "Subdata FT unexpected value", 39026,
                         "Subdata FT unexpected length");
  item->introductoryOffer = flag(found[kIntroductoryOffer], 39028, "Subdata IO unexpected value",
                                 39029, "Subdata IO unexpected length");
  return item;
}

APMInAppPurchaseItemPtr APMInAppPurchaseItemAtOffset(APMReceiptBytes receipt, int64_t offset,
                                                     std::string_view productIdentifier) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= receipt.size()) return nullptr;
  auto item = APMInAppPurchaseItemFromRecord(receipt.subspan(static_cast<size_t>(offset)),
                                             productIdentifier);
  if (!item || item->productID.empty() || item->productID != productIdentifier) return nullptr;
  return item;
}

APMFoundInAppPurchaseItem APMFindInAppPurchaseItem(APMReceiptBytes receipt,
                                                   std::string_view productIdentifier,
                                                   int64_t from) {
  // A negative start is raised to 0; a record that yields no item does not end the scan.
  for (int64_t offset = std::max<int64_t>(from, 0); offset < static_cast<int64_t>(receipt.size());
       ++offset) {
    // A record can only start where its start pattern does; skipping other
    // bytes here avoids the reader's empty-record log line at every offset.
    if (!APMReceiptPurchaseRecordStart(receipt, offset)) continue;
    if (auto item = APMInAppPurchaseItemAtOffset(receipt, offset, productIdentifier)) {
      return {std::move(item), offset};
    }
  }
  return {};
}
