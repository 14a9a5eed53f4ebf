/*
 * Checks the child orders that the index classes define and how FIndexedNode builds, keeps and
 * updates such an order over a node's children. Two helpers read the children's keys, one through
 * block enumeration and one through an enumerator, and the tests compare the lists with orders
 * written out by hand. An indexed node sorts its children at the first read, so the sequence of
 * calls matters: several assertions look at indexed() before and after a read.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FIndexedNode.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "SnapshotTestSupport.h"
#include "os/foundation/Error.h"

namespace {

using snapshot_test::N;

// Reading makes the node build its order if it has none yet, so a call here can change what
// indexed() returns afterwards.
std::vector<std::string> order(const FIndexedNode& node, bool reverse = false) {
  std::vector<std::string> keys;
  node.enumerateChildrenReverse(
      reverse, [&](const std::string& key, const FNodePtr&, bool*) { keys.push_back(key); });
  return keys;
}

std::vector<std::string> enumerated(const FIndexedNode& node) {
  std::vector<std::string> keys;
  auto e = node.childEnumerator();
  while (auto next = e.nextObject()) keys.push_back((*next)->name());
  return keys;
}

TEST(FIndexTest, QueryDefinitions) {
  EXPECT_EQ(FIndex::indexFromQueryDefinition(".key"), FKeyIndex::keyIndex());
  EXPECT_EQ(FIndex::indexFromQueryDefinition(".value"), FValueIndex::valueIndex());
  EXPECT_EQ(FIndex::indexFromQueryDefinition(".priority"), FPriorityIndex::priorityIndex());
  // The leading slash is dropped from the definition but still shown in the description.
  auto path = FIndex::indexFromQueryDefinition("/a/b");
  EXPECT_EQ(path->queryDefinition(), "a/b");
  EXPECT_EQ(path->description(), "FPathIndex(/a/b)");
  auto same = std::make_shared<const FPathIndex>(FPath::pathWithString("a/b"));
  EXPECT_TRUE(path->isEqual(*same));
  EXPECT_EQ(path->hash(), same->hash());
  EXPECT_FALSE(path->isEqual(*FValueIndex::valueIndex()));
  // The constructor refuses the empty path and a path that starts at ".priority".
  for (const char* bad : {"", "/.priority/x"}) {
    try {
      FPathIndex index(FPath::pathWithString(bad));
      ADD_FAILURE() << bad;
    } catch (const os::Exception& e) {
      EXPECT_EQ(e.name(), os::kInvalidArgumentException);
      // rfind with position 0 can match only at the start, so this is a prefix test and the rest
      // of the message is free.
      EXPECT_EQ(e.reason().rfind("Invalid path for PathIndex: ", 0), 0u);
    }
  }
}

TEST(FIndexTest, PostsBoundEveryEntry) {
  auto node = N(R"({"a": {"x": 5}, "b": "str", "c": true})");
  for (FIndexPtr index : {FKeyIndex::keyIndex(), FPriorityIndex::priorityIndex(),
                          FValueIndex::valueIndex(), FIndex::indexFromQueryDefinition("x")}) {
    // The bounds must lie strictly outside the entries. For the path index "x" this includes
    // children "b" and "c", which have nothing at that path.
    node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      FNamedNode entry(key, child);
      EXPECT_LT(index->compareNamedNode(*index->minPost(), entry), 0) << index->description();
      EXPECT_GT(index->compareNamedNode(*index->maxPost(), entry), 0) << index->description();
    });
  }
  // A post made from a bound sits where a child with that value would.
  auto post = FValueIndex::valueIndex()->makePost(N("\"m\""), FUtilities::minName());
  // The value decides before the key: "m" sorts before "str", whatever the two names are.
  EXPECT_LT(FValueIndex::valueIndex()->compareKey(post->name(), *post->node(), "b", *N("\"str\"")),
            0);
  // Under the key index the bound's value becomes the name of the post, and the name passed in is
  // not used.
  auto keyPost = FKeyIndex::keyIndex()->makePost(N("\"b\""), "ignored");
  EXPECT_EQ(keyPost->name(), "b");
  auto pathPost = FIndex::indexFromQueryDefinition("x")->makePost(N("6"), "k");
  // The post for a path index has to hold its value at the indexed path, so 6 is wrapped as {"x":
  // 6}.
  EXPECT_EQ(pathPost->node()->val(), snapshot_test::J(R"({"x": 6})"));
}

TEST(FIndexedNodeTest, PriorityOrder) {
  auto node = N(R"({"e": {".value": 1, ".priority": "b"}, "d": {".value": 1, ".priority": 2},
                    "c": {".value": 1, ".priority": "a"}, "b": 1, "a": 1,
                    "f": {".value": 1, ".priority": 2}})");
  auto indexed = FIndexedNode::indexedNodeWithNode(node);
  // Children without a priority come first, then numbers, then strings, and ties fall back to the
  // key: a and b have none, d and f share 2, c has "a" and e has "b".
  EXPECT_EQ(order(*indexed), (std::vector<std::string>{"a", "b", "d", "f", "c", "e"}));
  EXPECT_EQ(order(*indexed, true), (std::vector<std::string>{"e", "c", "f", "d", "b", "a"}));
  EXPECT_EQ(enumerated(*indexed), order(*indexed));
  EXPECT_EQ(indexed->firstChild()->name(), "a");
  EXPECT_EQ(indexed->lastChild()->name(), "e");
  EXPECT_EQ(indexed->predecessorForChildKey("c", node->getImmediateChild("c"),
                                            *FPriorityIndex::priorityIndex()),
            "f");
  EXPECT_EQ(indexed->predecessorForChildKey("a", node->getImmediateChild("a"),
                                            *FPriorityIndex::priorityIndex()),
            std::nullopt);
  // The index passed in must be the one the node was built with; a different one raises instead of
  // giving a neighbour from the wrong order.
  EXPECT_THROW(indexed->predecessorForChildKey("a", node->getImmediateChild("a"),
                                               *FValueIndex::valueIndex()),
               os::Exception);
}

TEST(FIndexedNodeTest, FallbackUntilAChildCarriesThePriority) {
  auto node = N(R"({"b": 1, "a": 2, "c": 3})");
  auto indexed = FIndexedNode::indexedNodeWithNode(node);
  indexed->ensureIndexed();
  // No child has a priority, so no sorted set is kept: the fallback marker stands for the node's
  // own key order.
  EXPECT_EQ(indexed->indexed(), FIndexedNode::fallbackIndex());
  EXPECT_EQ(order(*indexed), (std::vector<std::string>{"a", "b", "c"}));

  auto unchanged = indexed->updateChild("d", N("4"));
  EXPECT_EQ(unchanged->indexed(), FIndexedNode::fallbackIndex());
  auto prioritized = unchanged->updateChild("a", N(R"({".value": 2, ".priority": 1})"));
  // The first child with a priority makes the fallback wrong, so the order is left unset until the
  // next read builds a real one.
  EXPECT_EQ(prioritized->indexed(), nullptr);
  EXPECT_EQ(order(*prioritized), (std::vector<std::string>{"b", "c", "d", "a"}));
  EXPECT_NE(prioritized->indexed(), FIndexedNode::fallbackIndex());

  // A built order is updated in place: one removal, at most one insertion.
  auto moved = prioritized->updateChild("b", N(R"({".value": 2, ".priority": 0})"));
  EXPECT_NE(moved->indexed(), nullptr);
  EXPECT_EQ(order(*moved), (std::vector<std::string>{"c", "d", "b", "a"}));
  auto removed = moved->updateChild("a", FEmptyNode::emptyNode());
  EXPECT_EQ(order(*removed), (std::vector<std::string>{"c", "d", "b"}));
  EXPECT_EQ(removed->node()->numChildren(), 3);

  auto withPriority = removed->updatePriority(N("9"));
  EXPECT_EQ(withPriority->node()->getPriority()->val(), snapshot_test::J("9"));
  // A node's own priority has no effect on the order of its children, so the same set is carried
  // over.
  EXPECT_EQ(withPriority->indexed(), removed->indexed());
}

TEST(FIndexedNodeTest, ConcurrentFirstUseBuildsOneOrder) {
  os::Dictionary d;
  // Values fall as the number in the key rises: k0 holds 100 and k99 holds 1, so k99 comes first
  // by value.
  for (int i = 0; i < 100; ++i) d["k" + std::to_string(i)] = os::Value(100 - i);
  auto node = FSnapshotUtilities::nodeFrom(os::Value(d));
  for (int round = 0; round < 20; ++round) {
    // Only the first read builds the order, so each round needs a new indexed node for the threads
    // to compete over.
    auto indexed = FIndexedNode::indexedNodeWithNode(node, FValueIndex::valueIndex());
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, and t is captured by copy
    // because the loop goes on changing it.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = order(*indexed); });
    for (auto& th : threads) th.join();
    for (const auto& s : seen) {
      ASSERT_EQ(s.size(), 100u);
      EXPECT_EQ(s.front(), "k99");
      EXPECT_EQ(s, seen[0]);
    }
  }
}

TEST(FIndexedNodeTest, ValueAndPathAndKeyOrders) {
  auto node = N(R"({"a": {"age": 30}, "b": {"age": 20}, "c": {"name": "x"}, "d": {"age": 20}})");
  auto byAge = FIndexedNode::indexedNodeWithNode(node, FIndex::indexFromQueryDefinition("age"));
  // A child without "age" sorts lowest, so c leads; b and d tie at 20 and go by key; a with 30 is
  // last.
  EXPECT_EQ(order(*byAge), (std::vector<std::string>{"c", "b", "d", "a"}));
  auto byKey = FIndexedNode::indexedNodeWithNode(node, FKeyIndex::keyIndex());
  EXPECT_EQ(byKey->indexed(), nullptr);
  EXPECT_EQ(order(*byKey), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The key index needs no set of its own, so the first read settles on the fallback marker.
  EXPECT_EQ(byKey->indexed(), FIndexedNode::fallbackIndex());

  auto values = N(R"({"a": "z", "b": 3, "c": true, "d": {"x": 1}, "e": 3})");
  auto byValue = FIndexedNode::indexedNodeWithNode(values, FValueIndex::valueIndex());
  // Values sort by type first: the boolean, the numbers (b and e tie at 3, so the key decides),
  // the string, then the object.
  EXPECT_EQ(order(*byValue), (std::vector<std::string>{"c", "b", "e", "a", "d"}));

  auto leafNode = FIndexedNode::indexedNodeWithNode(N("5"));
  EXPECT_EQ(leafNode->firstChild(), nullptr);
  EXPECT_EQ(leafNode->lastChild(), nullptr);
  // Indexes are matched by content, as this FPathIndex is a new object.
  EXPECT_TRUE(byAge->hasIndex(FPathIndex(FPath::pathWithString("/age"))));
}

}  // namespace
