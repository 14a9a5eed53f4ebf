/*
 * Drives a sorted set of ints through random adds and removes beside a std::set, then pins down
 * the form its dictionary takes by size, its description and its failures. addObject and
 * removeObject return a new set, so the tests reassign the result and can keep the earlier set for
 * comparison. The tests share one comparator, and the random test reads the members out in both
 * directions through a helper.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/collections/FImmutableSortedSet.h"
#include "os/foundation/Error.h"

namespace {

using Set = FImmutableSortedSet<int>;
int intOrder(const int& a, const int& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<int> members(const Set& s, bool reverse = false) {
  std::vector<int> out;
  s.enumerateObjectsReverse(reverse, [&](int m, bool*) { out.push_back(m); });
  return out;
}

TEST(FImmutableSortedSetTest, RandomAddsAndRemovesAgreeWithStdSet) {
  std::mt19937 rng(5);
  Set s(intOrder);
  std::set<int> ref;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    // Phases of 120 steps alternate between 70% adds and 30% adds. With 60 possible values the
    // size drifts towards about 42, then back towards about 18, so it passes the 25/26 boundary in
    // both directions.
    bool growing = (step / 120) % 2 == 0;
    int m = static_cast<int>(rng() % 60);
    Set before = s;
    if (static_cast<int>(rng() % 100) < (growing ? 70 : 30)) {
      s = s.addObject(m);
      ref.insert(m);
    } else {
      bool member = ref.erase(m) > 0;
      s = s.removeObject(m);
      // Removing an absent member must hand back the same set, while removing a present one must
      // not.
      ASSERT_EQ(s.isSameAs(before), !member);
    }
    ASSERT_EQ(s.count(), ref.size());
    ASSERT_EQ(s.isEmpty(), ref.empty());
    ASSERT_EQ(members(s), std::vector<int>(ref.begin(), ref.end()));
    ASSERT_EQ(members(s, true), std::vector<int>(ref.rbegin(), ref.rend()));
    ASSERT_EQ(s.contains(m), ref.count(m) > 0);
    ASSERT_EQ(s.containsObject(m), ref.count(m) > 0);
    if (ref.empty()) {
      ASSERT_EQ(s.firstObject(), nullptr);
      ASSERT_EQ(s.lastObject(), nullptr);
    } else {
      ASSERT_EQ(*s.firstObject(), *ref.begin());
      ASSERT_EQ(*s.lastObject(), *ref.rbegin());
      auto at = ref.find(m);
      if (at != ref.end()) {
        const int* p = s.predecessorEntry(m);
        // Members are 0 to 59, so -1 can stand for "no predecessor" on both sides.
        ASSERT_EQ(p ? *p : -1, at == ref.begin() ? -1 : *std::prev(at));
      }
    }
    auto e = s.objectEnumerator();
    std::vector<int> enumerated;
    while (const int* x = e.nextObject()) enumerated.push_back(*x);
    ASSERT_EQ(enumerated, std::vector<int>(ref.begin(), ref.end()));
  }
}

TEST(FImmutableSortedSetTest, FormFollowsSize) {
  std::vector<int> keys;
  // Keys run from 25 down to 0, so the builder has to sort them; 26 keys is the smallest size
  // expected in tree form.
  for (int i = 0; i < 26; ++i) keys.push_back(25 - i);
  Set built = Set::setWithKeysFromDictionary(keys, intOrder);
  EXPECT_TRUE(built.dictionary().isTreeForm());
  EXPECT_EQ(*built.firstObject(), 0);
  // Drops key 0, the last one pushed, and leaves the 25 keys 25 to 1.
  keys.pop_back();
  Set grown = Set::setWithKeysFromDictionary(keys, intOrder);
  EXPECT_FALSE(grown.dictionary().isTreeForm());
  grown = grown.addObject(25);  // already there: same members, still 25
  EXPECT_EQ(grown.count(), 25u);
  EXPECT_FALSE(grown.dictionary().isTreeForm());
  grown = grown.addObject(0);
  EXPECT_EQ(grown.count(), 26u);
  EXPECT_TRUE(grown.dictionary().isTreeForm());
}

TEST(FImmutableSortedSetTest, PredecessorDescriptionAndFailures) {
  Set s = Set::setWithKeysFromDictionary({3, 1, 2}, intOrder);
  EXPECT_EQ(s.predecessorEntry(1), nullptr);
  EXPECT_EQ(*s.predecessorEntry(3), 2);
  EXPECT_EQ(s.description(), "FImmutableSortedSet ( 1, 2, 3 )");
  EXPECT_EQ(Set(intOrder).description(), "FImmutableSortedSet (  )");
  try {
    // Asking for the predecessor of a non-member throws, unlike asking for that of the first
    // member, which gives null.
    s.predecessorEntry(7);
    FAIL();
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
  }
  try {
    // Two keys that compare as equal are rejected, not merged.
    Set::setWithKeysFromDictionary({1, 2, 2}, intOrder);
    FAIL();
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_EQ(e.reason(), "Can't create FImmutableSortedDictionary with keys with same ordering!");
  }
  std::vector<int> seen;
  s.enumerateObjectsReverse(true, [&](int m, bool* stop) {
    seen.push_back(m);
    *stop = true;
  });
  // Reverse order starts at the greatest member, and the stop flag ends the walk after it.
  EXPECT_EQ(seen, std::vector<int>{3});
}

}  // namespace
