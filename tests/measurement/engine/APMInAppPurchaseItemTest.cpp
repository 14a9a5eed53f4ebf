#include <gtest/gtest.h>

#include <random>

#include "measurement/engine/APMInAppPurchaseItem.h"
#include "tests/measurement/engine/ReceiptBuilder.h"

namespace {

using receipt_test::Bytes;
using receipt_test::Record;

APMReceiptBytes view(const Bytes& b) {
  return APMReceiptBytes(b.data(), b.size());
}

TEST(APMReceiptPatternMatchTest, CapturesTheLastWildcardAsLengthWithinBounds) {
  const Bytes pattern{0x04, 255};
  struct Case {
    Bytes data;
    int64_t offset;
    std::optional<Bytes> value;
  };
  const Case cases[] = {
      {{0x04, 0x02, 'a', 'b', 'c'}, 0, Bytes{'a', 'b'}},
      {{0x00, 0x04, 0x01, 'z'}, 1, Bytes{'z'}},
      {{0x04, 0x03, 'a', 'b'}, 0, std::nullopt},  // value runs past the end
      {{0x04, 0x00, 'a'}, 0, std::nullopt},       // zero length
      {{0x05, 0x01, 'a'}, 0, std::nullopt},       // fixed byte differs
      {{0x04, 0x01}, 0, std::nullopt},            // pattern reaches the end
      {{0x04, 0x01, 'a'}, -1, std::nullopt},      // negative offset
      {{0x04, 0x01, 'a'}, 7, std::nullopt},       // offset beyond the data
      {{}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = APMReceiptPatternMatch(pattern, view(c.data), c.offset);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.offset;
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.value);
    }
  }
  const Bytes fixedOnly{0x04};
  EXPECT_FALSE(APMReceiptPatternMatch(fixedOnly, view(Bytes{0x04, 1, 2}), 0));
  // A long-form length byte is taken as it stands, still within the data.
  Bytes longValue{0x04, 0x81};
  longValue.resize(2 + 0x81, 'x');
  auto got = APMReceiptPatternMatch(pattern, view(longValue), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 0x81u);
  longValue.pop_back();
  EXPECT_FALSE(APMReceiptPatternMatch(pattern, view(longValue), 0));
}

TEST(APMInAppPurchaseItemTest, ReadsEveryFieldOfTheProductsRecord) {
  const Bytes r = receipt_test::receipt({
      {"other", "5", "5", 0, {}, 0, 0},
      {"pro.monthly", "1000000123", "1000000100", 2, "2026-12-01T00:00:00Z", 1, 0},
  });
  auto found = APMFindInAppPurchaseItem(view(r), "pro.monthly");
  ASSERT_TRUE(found.item);
  EXPECT_GT(found.offset, 0);
  const auto& item = *found.item;
  EXPECT_EQ(item.productID, "pro.monthly");
  EXPECT_EQ(item.transactionID, "1000000123");
  EXPECT_EQ(item.originalTransactionID, "1000000100");
  EXPECT_EQ(item.purchaseType, 2);
  EXPECT_EQ(item.subscriptionExpirationDateIA5String, "2026-12-01T00:00:00Z");
  EXPECT_TRUE(item.isFreeTrial());
  EXPECT_FALSE(item.isIntroductoryOffer());
  EXPECT_FALSE(APMFindInAppPurchaseItem(view(r), "pro.monthly", found.offset + 1).item);
  EXPECT_FALSE(APMFindInAppPurchaseItem(view(r), "absent").item);
}

TEST(APMInAppPurchaseItemTest, RecordsOfOtherProductsOrWithoutProductGiveNothing) {
  const Bytes other = receipt_test::recordBytes({"other", "1", "1", 0, {}, 0, 0});
  // The record reader starts at the record-start pattern, after the
  // SEQUENCE's tag and length.
  EXPECT_FALSE(APMInAppPurchaseItemFromRecord(view(other).subspan(2), "mine"));
  const Bytes noProduct = receipt_test::recordBytes({{}, "1", "1", 0, {}, 0, 0});
  EXPECT_FALSE(APMInAppPurchaseItemFromRecord(view(noProduct).subspan(2), "mine"));
  EXPECT_FALSE(APMInAppPurchaseItemFromRecord({}, "mine"));
  // Not a record start at the first byte.
  EXPECT_FALSE(APMInAppPurchaseItemFromRecord(view(other), "other"));
  auto item = APMInAppPurchaseItemFromRecord(view(other).subspan(2), "other");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->purchaseType, 0);
}

TEST(APMInAppPurchaseItemTest, OddFlagAndTypeValuesReadAsNoOrNothing) {
  // Flag values other than 0 and 1, and a two-byte purchase type.
  const Bytes r = receipt_test::receipt({{"p", "1", "1", 300, "x", 7, 2}});
  auto found = APMFindInAppPurchaseItem(view(r), "p");
  ASSERT_TRUE(found.item);
  EXPECT_FALSE(found.item->purchaseType);
  EXPECT_FALSE(found.item->isFreeTrial());
  EXPECT_FALSE(found.item->isIntroductoryOffer());
}

// Every prefix of a receipt and a few thousand corrupted copies are read
// without a read outside the data (the sanitizers judge) and never yield an
// item of another product.
TEST(APMInAppPurchaseItemTest, TruncatedAndCorruptedReceiptsStayInBounds) {
  const Bytes r = receipt_test::receipt({
      {"pro.monthly", "11", "10", 2, "2026-12-01", 0, 1},
      {"pro.monthly", "12", "10", 2, "2027-01-01", 0, 0},
  });
  for (size_t cut = 0; cut <= r.size(); ++cut) {
    // A heap copy of exactly `cut` bytes, so that a read past it is caught.
    auto* copy = new uint8_t[cut == 0 ? 1 : cut];
    std::copy(r.begin(), r.begin() + static_cast<long>(cut), copy);
    auto found = APMFindInAppPurchaseItem(APMReceiptBytes(copy, cut), "pro.monthly");
    if (found.item) {
      EXPECT_EQ(found.item->productID, "pro.monthly");
    }
    delete[] copy;
  }
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes corrupt = r;
    for (int flips = 0; flips < 4; ++flips) {
      corrupt[random() % corrupt.size()] = static_cast<uint8_t>(random());
    }
    corrupt.resize(random() % (corrupt.size() + 1));
    corrupt.shrink_to_fit();
    for (int64_t from = 0; from < static_cast<int64_t>(corrupt.size());) {
      auto found = APMFindInAppPurchaseItem(view(corrupt), "pro.monthly", from);
      if (!found.item) break;
      EXPECT_EQ(found.item->productID, "pro.monthly");
      from = found.offset + 1;
    }
  }
}

}  // namespace
