// Test support: store receipts in DER, built field by field, so that a test
// states exactly which in-app purchase records a receipt holds. Lengths are
// DER lengths (long form from 128 bytes on), as in a real receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace receipt_test {

using Bytes = std::vector<uint8_t>;

inline void appendLength(Bytes& out, size_t length) {
  if (length < 128) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  Bytes digits;
  for (size_t n = length; n > 0; n >>= 8) digits.insert(digits.begin(), uint8_t(n & 0xFF));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes integer(int64_t value) {
  Bytes content;
  do {
    content.insert(content.begin(), uint8_t(value & 0xFF));
    value >>= 8;
  } while (value > 0);
  if (content[0] & 0x80) content.insert(content.begin(), 0);
  return tlv(0x02, content);
}

inline Bytes text(uint8_t tag, const std::string& s) {
  return tlv(tag, Bytes(s.begin(), s.end()));
}

// SEQUENCE { INTEGER type, INTEGER version, OCTET STRING value }
inline Bytes attribute(int64_t type, const Bytes& value, int64_t version = 1) {
  Bytes content = integer(type);
  Bytes v = integer(version);
  content.insert(content.end(), v.begin(), v.end());
  Bytes octets = tlv(0x04, value);
  content.insert(content.end(), octets.begin(), octets.end());
  return tlv(0x30, content);
}

struct Record {
  std::optional<std::string> productID;
  std::optional<std::string> transactionID;
  std::optional<std::string> originalTransactionID;
  std::optional<int64_t> purchaseType;
  std::optional<std::string> expiration;  // IA5 text
  std::optional<int64_t> freeTrial;
  std::optional<int64_t> introductoryOffer;
};

inline Bytes recordBytes(const Record& r) {
  Bytes set;
  auto add = [&](const Bytes& b) { set.insert(set.end(), b.begin(), b.end()); };
  add(attribute(1701, integer(1)));  // quantity: a field the reader skips
  if (r.productID) add(attribute(1702, text(0x0C, *r.productID)));
  if (r.transactionID) add(attribute(1703, text(0x0C, *r.transactionID)));
  if (r.originalTransactionID) add(attribute(1705, text(0x0C, *r.originalTransactionID)));
  if (r.purchaseType) add(attribute(1707, integer(*r.purchaseType)));
  if (r.expiration) add(attribute(1708, text(0x16, *r.expiration)));
  if (r.freeTrial) add(attribute(1713, integer(*r.freeTrial)));
  if (r.introductoryOffer) add(attribute(1719, integer(*r.introductoryOffer)));
  return attribute(17, tlv(0x31, set));
}

// A receipt: bundle identifier and version attributes, then the records,
// inside a SET inside an outer SEQUENCE (the signed container's place).
inline Bytes receipt(const std::vector<Record>& records, size_t padding = 0) {
  Bytes set;
  auto add = [&](const Bytes& b) { set.insert(set.end(), b.begin(), b.end()); };
  add(attribute(2, text(0x0C, "com.example.alarm")));
  add(attribute(3, text(0x0C, "1.0")));
  if (padding > 0) add(attribute(5, Bytes(padding, 0x5A)));
  for (const auto& r : records) add(recordBytes(r));
  return tlv(0x30, tlv(0x31, set));
}

}  // namespace receipt_test
