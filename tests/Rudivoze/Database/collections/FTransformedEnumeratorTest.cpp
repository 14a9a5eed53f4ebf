/*
 * Checks that an enumerator wrapping a dictionary's key enumerator runs its transform when
 * nextObject delivers an item, and not before. The first two transforms share one call counter,
 * which shows that neither construction nor reading past the end runs them. The end is reported as
 * nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Rudivoze/Database/collections/FImmutableSortedDictionary.h"
#include "Rudivoze/Database/collections/FTransformedEnumerator.h"

namespace {

int ascending(const int& a, const int& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

TEST(FTransformedEnumeratorTest, TransformsLazilyAndStopsAtTheEnd) {
  using Dict = FImmutableSortedDictionary<int, std::string>;
  Dict d(ascending);
  int calls = 0;
  FTransformedEnumerator<std::string> empty(d.keyEnumerator(), [&](const int& k) {
    ++calls;
    return std::to_string(k);
  });
  EXPECT_EQ(empty.nextObject(), std::nullopt);
  EXPECT_EQ(calls, 0);
  // A default-constructed enumerator has no source and is at its end from the start.
  EXPECT_EQ(FTransformedEnumerator<int>().nextObject(), std::nullopt);

  d = d.insertKey(1, "one").insertKey(2, "two");
  FTransformedEnumerator<std::string> keys(d.keyEnumerator(), [&](const int& k) {
    ++calls;
    return std::to_string(k * 10);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(keys.nextObject(), "10");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(keys.nextObject(), "20");
  EXPECT_EQ(keys.nextObject(), std::nullopt);
  // Asking again after the end still gives nullopt, and the counter stays at 2.
  EXPECT_EQ(keys.nextObject(), std::nullopt);
  EXPECT_EQ(calls, 2);

  // A transform may take the value too, and transformed enumerators chain.
  FTransformedEnumerator<std::string> pairs(
      d.reverseKeyEnumerator(),
      [](const int& k, const std::string& v) { return std::to_string(k) + "=" + v; });
  // pairs is moved in and must not be read afterwards. Each nextObject here pulls one item through
  // both transforms: key 2 becomes "2=two", then 5.
  FTransformedEnumerator<size_t> lengths(std::move(pairs),
                                         [](const std::string& s) { return s.size(); });
  EXPECT_EQ(lengths.nextObject(), 5u);  // "2=two"
  EXPECT_EQ(lengths.nextObject(), 5u);  // "1=one"
  EXPECT_EQ(lengths.nextObject(), std::nullopt);
}

}  // namespace
