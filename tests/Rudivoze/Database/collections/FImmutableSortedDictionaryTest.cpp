/*
 * Checks an immutable sorted dictionary that keeps up to 25 entries in an array and moves to a
 * left-leaning red-black tree at the 26th. Random inserts, removals and lookups are mirrored in a
 * std::map, and after each step every way of reading the dictionary is compared with the map,
 * along with the tree's own rules. The other tests pin down what random runs can't show: the exact
 * layout of bulk-built trees, error messages, which key object survives a replacement, lifetime of
 * enumerators and sharing between threads. Many tests use one size below and one above the
 * boundary so that both forms are covered.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Rudivoze/Database/collections/FImmutableSortedDictionary.h"
#include "os/foundation/Error.h"

namespace {

// Three-way order as the dictionary expects it: negative, zero or positive. Comparing instead of
// subtracting avoids overflow for keys far apart.
struct IntOrder {
  int operator()(int a, int b) const { return a < b ? -1 : (a > b ? 1 : 0); }
};
using IntDict = FImmutableSortedDictionary<int, int, IntOrder>;
using IntNode = FLLRBNode<int, int>;

// String keys, shared values and the default (std::function) comparator: the
// shape the node model uses.
using Value = std::shared_ptr<const int>;
using StrDict = FImmutableSortedDictionary<std::string, Value>;
// std::string::compare promises only the sign of its result, so it is reduced to -1, 0 or 1 here.
int stringOrder(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The two overloads let one checker serve both value types. Shared values are read through the
// pointer, since comparing the pointers themselves would compare addresses.
int plain(int v) {
  return v;
}
int plain(const Value& v) {
  return *v;
}

// Each value is ten times its key, which later checks rely on: key 4 holds 40. The keys may come
// in any order but must differ, as fromDictionary raises on keys of equal order.
IntDict intDict(std::vector<int> keys) {
  std::vector<std::pair<int, int>> entries;
  for (int k : keys) entries.emplace_back(k, k * 10);
  return IntDict::fromDictionary(entries, IntOrder());
}
// Half-open: range(0, 3) gives 0, 1, 2, and the result is empty when from is not below to.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

template <class E>
auto drain(E e) {
  // The nextObject() inside decltype is never evaluated, so it takes no key from the enumerator.
  // Keys are copied out because the pointers belong to the enumeration.
  std::vector<std::decay_t<decltype(*e.nextObject())>> out;
  while (auto* k = e.nextObject()) out.push_back(*k);
  return out;
}

// Gives "name: reason", or an empty string when nothing was raised. Callers that care only about
// the name compare a prefix.
std::string exceptionName(const std::function<void()>& f) {
  try {
    f();
  } catch (const os::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "";
}

// Walks a tree checking what check() does not: order, node count, and that
// the left-leaning red-black rules hold at every node.
template <class K, class V, class C>
int countAndCheckOrder(const FLLRBNode<K, V>* n, const C& cmp, const K* lo, const K* hi) {
  // lo and hi are exclusive bounds handed down from the ancestors, and null means unbounded.
  // Comparing a node only with its direct children would miss a key that is misplaced deeper down.
  if (!n) return 0;
  if (lo) {
    EXPECT_LT(cmp(*lo, n->key), 0);
  }
  if (hi) {
    EXPECT_LT(cmp(n->key, *hi), 0);
  }
  // A red node may hang only on the left, and two reds may not follow each other. Equal black
  // heights are left to check().
  EXPECT_FALSE(n->right && n->right->red);
  EXPECT_FALSE(n->red && n->left && n->left->red);
  // This node's key becomes the upper bound on the left and the lower bound on the right. The
  // returned total is compared with count(), so a stored size that drifts from the tree shows up.
  return 1 + countAndCheckOrder(n->left.get(), cmp, lo, &n->key) +
         countAndCheckOrder(n->right.get(), cmp, &n->key, hi);
}

// Compares every observable of `d` with the reference map.
template <class D, class M>
void expectMatches(const D& d, const M& m, bool treeForm) {
  using K = typename D::KeyType;
  // The fatal assertions only leave this function, so callers that must stop as well wrap the call
  // in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(d.count(), static_cast<int32_t>(m.size()));
  ASSERT_EQ(d.isEmpty(), m.empty());
  ASSERT_EQ(d.isTreeForm(), treeForm);
  std::vector<std::pair<K, int>> expected;
  for (auto& [k, v] : m) expected.emplace_back(k, v);
  std::vector<std::pair<K, int>> seen;
  // Values go through plain(), so both dictionary types reduce to the same pairs as the map.
  d.enumerateKeysAndObjectsUsingBlock(
      [&](const K& k, const auto& v, bool*) { seen.emplace_back(k, plain(v)); });
  ASSERT_EQ(seen, expected);
  seen.clear();
  d.enumerateKeysAndObjectsReverse(
      true, [&](const K& k, const auto& v, bool*) { seen.emplace_back(k, plain(v)); });
  std::vector<std::pair<K, int>> descending(expected.rbegin(), expected.rend());
  ASSERT_EQ(seen, descending);
  std::vector<K> keys;
  for (auto& e : expected) keys.push_back(e.first);
  ASSERT_EQ(drain(d.keyEnumerator()), keys);
  ASSERT_EQ(drain(d.reverseKeyEnumerator()), std::vector<K>(keys.rbegin(), keys.rend()));
  if (m.empty()) {
    // An empty dictionary answers null for its smallest and largest key, so these pointers must be
    // tested before they are read.
    ASSERT_EQ(d.minKey(), nullptr);
    ASSERT_EQ(d.maxKey(), nullptr);
  } else {
    ASSERT_EQ(*d.minKey(), m.begin()->first);
    ASSERT_EQ(*d.maxKey(), m.rbegin()->first);
  }
  if (treeForm) {
    d.check();  // raises on a broken colour rule or black height
    ASSERT_TRUE(d.checkMaxDepth());
    // K is named explicitly because it can't be deduced from the null bounds.
    ASSERT_EQ(countAndCheckOrder<K>(d.rootNode(), d.comparator(), nullptr, nullptr), d.count());
  }
}

// Random inserts, removes and lookups, checked against std::map after every
// step. The size swings between empty and `maxKey` so the dictionary crosses
// the array/tree boundary in both directions; older versions must not change.
template <class D, class MakeKey, class MakeValue>
void runRandomAgainstMap(typename D::Comparator cmp, MakeKey makeKey, MakeValue makeValue,
                         int keySpace, int steps, uint32_t seed) {
  using K = typename D::KeyType;
  // The generator is seeded with a fixed number, so a failing step can be repeated from the seed
  // and step in the trace.
  std::mt19937 rng(seed);
  D d(cmp);
  std::map<K, int> m;
  // Expected form. It is set once the size passes 25 and never cleared, because a tree does not
  // turn back into an array when it shrinks.
  bool tree = false;
  D prev(cmp);
  std::map<K, int> prevMap;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Long phases of growth and of shrinking.
    bool growing = (step / (keySpace * 2)) % 2 == 0;
    // A phase lasts twice the key space, so 80 steps for 40 keys. While growing, 60 of 100 draws
    // insert and 25 remove; while shrinking it is 25 and 60. The remaining 15 are lookups in both
    // phases.
    int op = rng() % 100;
    K key = makeKey(rng() % keySpace);
    // Three steps in four keep the old version and call the const overloads; the others move d
    // into the call.
    bool persistent = rng() % 4 != 0;
    if (persistent) {
      prev = d;
      prevMap = m;
    } else {
      // Dropping the old version first means that prev no longer shares entries with d when the
      // moving overload runs. Otherwise a moved insert would always meet a second holder.
      prev = D(cmp);
      prevMap.clear();
    }
    if (op < (growing ? 60 : 25)) {
      int v = static_cast<int>(rng() % 1000);
      d = persistent ? d.insertKey(key, makeValue(v)) : std::move(d).insertKey(key, makeValue(v));
      m[key] = v;
      // Replacing a present key does not grow the map, so only a real 26th key changes the
      // expected form.
      if (m.size() > 25) tree = true;
    } else if (op < 85) {
      D before = d;
      d = persistent ? d.removeKey(key) : std::move(d).removeKey(key);
      // Removing an absent key must hand back the very same version, not an equal copy. This is
      // checked for the const overload only.
      if (!m.count(key) && persistent) {
        ASSERT_TRUE(d.isSameAs(before));
      }
      m.erase(key);
    } else {
      auto it = m.find(key);
      const auto* got = d.get(key);
      ASSERT_EQ(got != nullptr, it != m.end());
      if (got) {
        ASSERT_EQ(plain(*got), it->second);
      }
      ASSERT_EQ(d.contains(key), it != m.end());
    }
    ASSERT_NO_FATAL_FAILURE(expectMatches(d, m, tree));
    // The earlier version is compared with the map copied at the same moment, so a change that
    // leaks into shared nodes shows at the step that caused it. Its form is taken from itself,
    // since only the content is in question.
    ASSERT_NO_FATAL_FAILURE(expectMatches(prev, prevMap, prev.isTreeForm()));

    // Enumerators from a key that may or may not be present.
    K probe = makeKey(static_cast<int>(rng() % (keySpace + 2)) - 1);
    // The probe ranges from -1 to the key space inclusive, so for 40 keys it also hits -1 and 40,
    // just outside every possible key.
    std::vector<K> from, reverseFrom;
    // Going forward, the first key is the smallest one not below the probe; backward, it is the
    // largest one not above it. With keys 2, 4, 6 and probe 5 that gives 6, and then 4, 2 in
    // reverse.
    for (auto it = m.lower_bound(probe); it != m.end(); ++it) from.push_back(it->first);
    for (auto it = std::make_reverse_iterator(m.upper_bound(probe)); it != m.rend(); ++it) {
      reverseFrom.push_back(it->first);
    }
    ASSERT_EQ(drain(d.keyEnumeratorFrom(probe)), from);
    ASSERT_EQ(drain(d.reverseKeyEnumeratorFrom(probe)), reverseFrom);

    // Predecessors of a present and of an absent key.
    auto at = m.find(probe);
    if (at != m.end()) {
      const K* p = d.getPredecessorKey(probe);
      if (at == m.begin()) {
        ASSERT_EQ(p, nullptr);
      } else {
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(*p, std::prev(at)->first);
      }
    } else {
      // The two forms raise different exceptions for an absent key, and both expected prefixes are
      // 14 characters long.
      ASSERT_EQ(exceptionName([&] { d.getPredecessorKey(probe); }).substr(0, 14),
                tree ? "NonexistentKey" : "NSInternalInco");
    }
  }
}

TEST(FImmutableSortedDictionaryTest, RandomOperationsAgreeWithStdMapAcrossTheFormBoundary) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    runRandomAgainstMap<IntDict>(
        IntOrder(), [](int i) { return i; }, [](int v) { return v; }, 40, 1500, seed);
  }
  // Strings sort by character, so "key10" comes before "key2", and std::map agrees with the
  // comparator on that. The key space of 35 still reaches past the 25-entry limit.
  runRandomAgainstMap<StrDict>(
      stringOrder, [](int i) { return "key" + std::to_string(i); },
      [](int v) { return std::make_shared<const int>(v); }, 35, 1500, 7);
}

TEST(FImmutableSortedDictionaryTest, RandomOperationsOnLargeTrees) {
  // With 600 keys a phase is 1200 steps, so 4000 steps grow, shrink and grow a deep tree again
  // before a last partial shrink.
  runRandomAgainstMap<IntDict>(
      IntOrder(), [](int i) { return i; }, [](int v) { return v; }, 600, 4000, 11);
}

TEST(FImmutableSortedDictionaryTest, FromDictionaryChoosesTheFormBySize) {
  struct Case {
    int entries;
    bool tree;
  } cases[] = {{0, false}, {1, false}, {25, false}, {26, true}, {27, true}, {1000, true}};
  for (auto c : cases) {
    SCOPED_TRACE(c.entries);
    std::vector<int> keys = range(0, c.entries);
    // The entries arrive shuffled, so fromDictionary has to sort them before it builds either
    // form.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(c.entries));
    IntDict d = intDict(keys);
    std::map<int, int> m;
    for (int k : keys) m[k] = k * 10;
    expectMatches(d, m, c.tree);
  }
}

TEST(FImmutableSortedDictionaryTest, InsertingTheTwentySixthKeyMakesATree) {
  IntDict d24 = intDict(range(0, 24));
  IntDict d25 = d24.insertKey(100, 1);
  EXPECT_FALSE(d25.isTreeForm());
  EXPECT_EQ(d25.count(), 25);
  // Replacing key 100 leaves the count at 25, so the dictionary must stay an array; the next
  // insert of a new key is what converts it.
  IntDict replaced = d25.insertKey(100, 2);
  EXPECT_FALSE(replaced.isTreeForm());
  EXPECT_EQ(replaced.count(), 25);
  EXPECT_EQ(*replaced.get(100), 2);
  EXPECT_EQ(*d25.get(100), 1);
  IntDict d26 = d25.insertKey(-5, 3);
  EXPECT_TRUE(d26.isTreeForm());
  EXPECT_EQ(d26.count(), 26);
  EXPECT_EQ(*d26.minKey(), -5);
  EXPECT_FALSE(d25.isTreeForm());
  // A tree stays a tree however small it gets.
  IntDict shrunk = d26;
  // These 24 removals and the two below take out all 26 keys, leaving an empty dictionary that is
  // still in tree form, with a null root.
  for (int k : range(0, 24)) shrunk = shrunk.removeKey(k);
  shrunk = shrunk.removeKey(100).removeKey(-5);
  EXPECT_TRUE(shrunk.isTreeForm());
  EXPECT_TRUE(shrunk.isEmpty());
  EXPECT_EQ(shrunk.rootNode(), nullptr);
  EXPECT_EQ(shrunk.description(), "{  }");
}

TEST(FImmutableSortedDictionaryTest, RemovingAbsentKeysAnswersTheReceiver) {
  // The sizes cover an empty array, a filled array and a tree. n + 1 lies above all keys and -1
  // below them, so both ends of the search are tried.
  for (int n : {0, 3, 30}) {
    IntDict d = intDict(range(0, n));
    EXPECT_TRUE(d.removeKey(n + 1).isSameAs(d));
    EXPECT_TRUE(d.removeObjectForKey(-1).isSameAs(d));
  }
  IntDict one = intDict({4});
  IntDict empty = one.removeKey(4);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_FALSE(empty.isTreeForm());
  EXPECT_EQ(one.count(), 1);
}

// Building from 26, 31 and 27 keys lays the keys out as a left spine of
// pennants read from the binary digits of n+1.
TEST(FImmutableSortedDictionaryTest, BulkBuildLaysOutPennants) {
  // After the leading binary digit of n+1, a 1 gives two pennants, black then red, and a 0 gives
  // one black one. For 26, 27 is 11011, so the digits 1, 0, 1, 1 stand for sizes 8, 4, 2, 1 and
  // give 8, 8, 4, 2, 2, 1, 1, which add up to 26. The largest holds the highest keys: 18 to 25
  // under key 18.
  struct Case {
    int n;
    std::vector<std::pair<int, bool>> spine;  // key, red
    // Equals the number of black nodes on the spine: 18, 6, 4 and 1 make 4 for 26 keys.
    int blackHeight;
  } cases[] = {
      {26, {{18, false}, {10, true}, {6, false}, {4, false}, {2, true}, {1, false}, {0, true}}, 4},
      {31, {{15, false}, {7, false}, {3, false}, {1, false}, {0, false}}, 5},
      {27, {{19, false}, {11, true}, {7, false}, {3, true}, {1, false}, {0, false}}, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.n);
    IntDict d = intDict(range(0, c.n));
    std::vector<std::pair<int, bool>> spine;
    for (const IntNode* n = d.rootNode(); n; n = n->left.get()) {
      spine.emplace_back(n->key, n->red);
      // Each pennant's right subtree is perfect and all black.
      int depth = 0, size = 0;
      // A std::function, because the lambda has to call itself by name.
      std::function<void(const IntNode*, int)> walk = [&](const IntNode* x, int level) {
        if (!x) return;
        EXPECT_FALSE(x->red);
        ++size;
        depth = std::max(depth, level);
        walk(x->left.get(), level + 1);
        walk(x->right.get(), level + 1);
      };
      walk(n->right.get(), 1);
      // A perfect tree of depth d has 2^d - 1 nodes: depth 3 means 7, and an absent subtree gives
      // 0 for both.
      EXPECT_EQ(size, (1 << depth) - 1);
    }
    EXPECT_EQ(spine, c.spine);
    EXPECT_EQ(d.check(), c.blackHeight);
    EXPECT_EQ(*d.get(c.n - 1), (c.n - 1) * 10);
  }
}

TEST(FImmutableSortedDictionaryTest, PredecessorOfFirstAndOfAbsentKeys) {
  IntDict array = intDict({2, 4, 6});
  EXPECT_EQ(array.getPredecessorKey(2), nullptr);
  EXPECT_EQ(*array.getPredecessorKey(6), 4);
  EXPECT_EQ(exceptionName([&] { array.getPredecessorKey(5); }),
            "NSInternalInconsistencyException: Can't get predecessor key for non-existent key");

  IntDict tree = intDict(range(0, 40));
  EXPECT_EQ(tree.getPredecessorKey(0), nullptr);
  for (int k = 1; k < 40; ++k) EXPECT_EQ(*tree.getPredecessorKey(k), k - 1);
  try {
    tree.getPredecessorKey(99);
    FAIL();
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "NonexistentKey");
    EXPECT_EQ(e.reason(), "getPredecessorKey called with nonexistent key.");
    // The key travels in userInfo as its text, so the integer 99 arrives as the string "99".
    EXPECT_EQ(e.userInfo().at("key"), os::Value("99"));
  }
  // Even with no entries left, the tree form keeps its own exception name.
  IntDict emptyTree = tree;
  for (int k = 0; k < 40; ++k) emptyTree = emptyTree.removeKey(k);
  EXPECT_EQ(exceptionName([&] { emptyTree.getPredecessorKey(1); }).substr(0, 14), "NonexistentKey");
}

TEST(FImmutableSortedDictionaryTest, EnumeratorsFromKeys) {
  for (int n : {5, 30}) {
    SCOPED_TRACE(n);
    IntDict d = intDict([&] {
      std::vector<int> even;
      for (int i = 0; i < n; ++i) even.push_back(i * 2);
      return even;
    }());
    // The keys are the even numbers from 0, so odd probes are always absent; top is 8 for five
    // keys and 58 for thirty.
    const int top = (n - 1) * 2;
    EXPECT_EQ(drain(d.keyEnumeratorFrom(3)).front(), 4);
    EXPECT_EQ(drain(d.keyEnumeratorFrom(4)).front(), 4);
    EXPECT_TRUE(drain(d.keyEnumeratorFrom(top + 1)).empty());
    EXPECT_EQ(drain(d.keyEnumeratorFrom(-10)).size(), static_cast<size_t>(n));
    EXPECT_EQ(drain(d.reverseKeyEnumeratorFrom(4)), (std::vector<int>{4, 2, 0}));
    EXPECT_EQ(drain(d.reverseKeyEnumeratorFrom(5)), (std::vector<int>{4, 2, 0}));
    EXPECT_TRUE(drain(d.reverseKeyEnumeratorFrom(-1)).empty());
    EXPECT_EQ(drain(d.reverseKeyEnumeratorFrom(top + 7)).front(), top);

    // An exhausted enumerator stays exhausted; values come along with keys.
    auto e = d.keyEnumeratorFrom(top);
    ASSERT_EQ(*e.nextObject(), top);
    // currentValue() belongs to the key last returned by nextObject(), and becomes null once the
    // enumeration has ended.
    EXPECT_EQ(*e.currentValue(), top * 10);
    EXPECT_EQ(e.nextObject(), nullptr);
    EXPECT_EQ(e.nextObject(), nullptr);
    EXPECT_EQ(e.currentValue(), nullptr);
  }
}

TEST(FImmutableSortedDictionaryTest, EnumeratorKeepsItsEntriesAlive) {
  // The dictionary is local to the lambda and gone before the first nextObject(), so the
  // enumerator must hold the entries itself. Reading through borrowed nodes would touch freed
  // memory.
  auto e = std::make_unique<StrDict::KeyEnumerator>([] {
    StrDict d(stringOrder);
    for (int i = 0; i < 30; ++i) d = d.insertKey("k" + std::to_string(i), std::make_shared<int>(i));
    return d.keyEnumerator();
  }());
  EXPECT_EQ(*e->nextObject(), "k0");
  EXPECT_EQ(**e->currentValue(), 0);
}

TEST(FImmutableSortedDictionaryTest, StopFlagEndsEnumerationInBothDirections) {
  for (int n : {3, 30}) {
    IntDict d = intDict(range(0, n));
    for (bool reverse : {false, true}) {
      std::vector<int> seen;
      // The flag is looked at after each call, so setting it in the first one still delivers that
      // entry and nothing more: key 0 forward, n - 1 in reverse.
      d.enumerateKeysAndObjectsReverse(reverse, [&](int k, int, bool* stop) {
        seen.push_back(k);
        *stop = true;
      });
      EXPECT_EQ(seen, std::vector<int>{reverse ? n - 1 : 0});
      seen.clear();
      d.enumerateKeysAndObjectsReverse(reverse, [&](int k, int, bool* stop) {
        seen.push_back(k);
        *stop = seen.size() == 2;
      });
      EXPECT_EQ(seen.size(), 2u);
    }
  }
}

TEST(FImmutableSortedDictionaryTest, KeysTheComparatorCannotTellApartAreRejected) {
  // Integer division puts 10 and 11 in the same place, though they are different integers. What
  // counts is the comparator's answer, not ==.
  auto byTens = [](const int& a, const int& b) { return IntOrder()(a / 10, b / 10); };
  using D = FImmutableSortedDictionary<int, int>;
  for (int n : {3, 40}) {
    for (bool inOrder : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (inOrder ? " in order" : " out of order"));
      std::vector<std::pair<int, int>> entries;
      for (int i = 0; i < n; ++i) entries.emplace_back(i * 10, i);
      // The same position as 10: at the end, or right after it (entries
      // that otherwise arrive in order).
      entries.insert(inOrder ? entries.begin() + 2 : entries.end(), {11, 0});
      // Both arrangements must be refused: input that is already in order gets no exemption from
      // the duplicate check.
      EXPECT_EQ(exceptionName([&] { D::fromDictionary(entries, byTens); }),
                "NSInvalidArgumentException: Can't create FImmutableSortedDictionary with keys "
                "with same ordering!");
    }
  }
}

TEST(FImmutableSortedDictionaryTest, EqualityHashAndDescription) {
  IntDict empty;
  EXPECT_EQ(empty.description(), "{  }");
  EXPECT_EQ(empty.hash(), 0u);
  EXPECT_EQ(empty.minKey(), nullptr);
  EXPECT_EQ(intDict({1, 2}).description(), "{ 1: 10, 2: 20 }");
  // Each entry folds in its key and then its value: (0 * 31 + 1) * 17 + 10 = 27. The start value 0
  // is also what an empty dictionary answers.
  EXPECT_EQ(intDict({1}).hash(), (0 * 31 + 1) * 17 + 10u);

  // The same entries in both forms are equal and hash alike.
  IntDict tree = intDict(range(0, 30));
  IntDict shrunk = tree;
  // Leaves keys 0 to 9 in tree form, the same entries as the array below, so equality and hash
  // must depend on content and not on form.
  for (int k = 10; k < 30; ++k) shrunk = shrunk.removeKey(k);
  IntDict array = intDict(range(0, 10));
  ASSERT_TRUE(shrunk.isTreeForm());
  ASSERT_FALSE(array.isTreeForm());
  EXPECT_TRUE(shrunk == array);
  EXPECT_TRUE(array == shrunk);
  EXPECT_EQ(shrunk.hash(), array.hash());
  EXPECT_EQ(shrunk.description(), array.description());
  // Three ways to differ: another value under the same key, one entry fewer, and the same count
  // with a different key.
  EXPECT_FALSE(array == array.insertKey(3, 0));
  EXPECT_FALSE(array == array.removeKey(3));
  EXPECT_FALSE(array == array.removeKey(3).insertKey(11, 110));

  // Shared values count as equal when their contents are.
  StrDict a(stringOrder), b(stringOrder);
  a = a.insertKey("x", std::make_shared<int>(1));
  b = b.insertKey("x", std::make_shared<int>(1));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a == b.insertKey("x", std::make_shared<int>(2)));
}

TEST(FImmutableSortedDictionaryTest, SetObjectLeavesTheReceiverUnchanged) {
  IntDict d = intDict({1, 2});
  // The value comes first and the key second, the reverse of insertKey().
  IntDict e = d.setObject(7, 3);
  EXPECT_EQ(d.count(), 2);
  EXPECT_EQ(*e.objectForKey(3), 7);
  EXPECT_EQ(d.objectForKey(3), nullptr);
}

// Replacing a present key: the array form keeps the new key object, the tree
// form the stored one.
TEST(FImmutableSortedDictionaryTest, ReplacingAValueKeepsTheFormsKeyObject) {
  using Key = std::shared_ptr<const std::string>;
  using D = FImmutableSortedDictionary<Key, int>;
  // Compares the strings behind the pointers, so two separate key objects with the same text count
  // as one key.
  auto cmp = [](const Key& a, const Key& b) { return stringOrder(*a, *b); };
  for (int n : {3, 30}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<Key, int>> entries;
    for (int i = 0; i < n; ++i) {
      // Starting at 100 keeps all numbers three digits long, so text order matches the order of i.
      entries.emplace_back(std::make_shared<const std::string>("k" + std::to_string(100 + i)), i);
    }
    Key stored = entries[1].first;
    D d = D::fromDictionary(entries, cmp);
    Key fresh = std::make_shared<const std::string>(*stored);
    D r = d.insertKey(fresh, -1);
    EXPECT_EQ(r.count(), n);
    EXPECT_EQ(*r.get(stored), -1);
    // Asking for the predecessor of the third key returns a pointer to the stored second key,
    // which reveals which key object the dictionary kept.
    const Key* predecessorOfNext = r.getPredecessorKey(entries[2].first);
    EXPECT_EQ(predecessorOfNext->get(), n > 25 ? stored.get() : fresh.get());
    // A nil key is never found.
    EXPECT_EQ(d.get(Key()), nullptr);
    EXPECT_FALSE(d.contains(Key()));
    EXPECT_TRUE(d.removeKey(Key()).isSameAs(d));
  }
}

// Threads read one dictionary and derive their own versions from it at the
// same time; versions made on one thread are dropped on another.
TEST(FImmutableSortedDictionaryTest, VersionsAreSharedBetweenThreads) {
  StrDict base(stringOrder);
  for (int i = 0; i < 200; ++i) base = base.insertKey(std::to_string(i), std::make_shared<int>(i));
  // One slot per thread, sized before the threads start, so no two threads write the same element
  // and the vector never reallocates.
  std::vector<StrDict> made(4, StrDict(stringOrder));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      StrDict mine = base;
      for (int i = 0; i < 2000; ++i) {
        // 7 and 300 share no factor, so each thread passes through all 300 keys. Keys 200 to 299
        // are absent at first, so both new and present keys are hit.
        std::string k = std::to_string((i * 7 + t) % 300);
        mine = i % 3 ? mine.insertKey(k, std::make_shared<int>(i)) : mine.removeKey(k);
        // The shared base must keep its value while all four threads derive versions from it.
        ASSERT_EQ(**base.get("5"), 5);
      }
      made[t] = mine;
    });
  }
  // All writers must be finished before the second round, where each version is read by two
  // threads at once.
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      made[t].check();
      made[(t + 1) % 4].enumerateKeysAndObjectsUsingBlock(
          [](const std::string&, const Value& v, bool*) { ASSERT_TRUE(v); });
    });
  }
  for (auto& th : threads) th.join();
  made.clear();  // the last references go on this thread
  EXPECT_EQ(base.count(), 200);
  base.check();
}

TEST(FImmutableSortedDictionaryTest, CheckReportsBrokenTrees) {
  IntDict d = intDict(range(0, 30));
  // Paint a black node red behind the dictionary's back.
  auto* root = const_cast<IntNode*>(d.rootNode());
  // For 30 keys, 31 is 11111, so the root is 22 with the red 14 on its left and the black 10 below
  // that. Painting 10 red puts two reds in a row.
  root->left->red = true;
  root->left->left->red = true;
  EXPECT_EQ(exceptionName([&] { d.check(); }), "check: Red node has a red child");
  root->left->left->red = false;
  root->left->red = false;
  // Each fault is undone before the next one, so that check() meets the one under test first.
  root->right->red = true;
  EXPECT_EQ(exceptionName([&] { d.check(); }), "check: Right child is red");
  root->right->red = false;
  root->red = true;
  EXPECT_EQ(exceptionName([&] { d.check(); }), "check: Root is red");
  root->red = false;
  // The root's right child is 26, with value 260. With 24 painted red, paths on its left pass one
  // black node and those on its right pass two, 28 and 27 or 29, hence the 1 and 2 in the message.
  root->right->left->red = true;  // black heights now differ below root->right
  EXPECT_EQ(exceptionName([&] { d.check(); }), "check: (" + std::to_string(root->right->value) +
                                                   " -> black)blackDepth: 1 ; self.right check: 2");
}

}  // namespace
