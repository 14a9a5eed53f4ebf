/*
 * Exercises snapshot trees through updates, priorities, export, ordering, equality, iteration and
 * size estimates. Trees come mostly from JSON text through N, and expected plain values through J.
 * An update returns its result and leaves the receiver as it was, so tests go on using older nodes
 * after deriving newer ones. Where a result is compared with empty() by EXPECT_EQ, the pointers
 * are compared: the shared empty node itself must come back.
 */
#include <gtest/gtest.h>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FNamedNode.h"
#include "SnapshotTestSupport.h"
#include "os/foundation/Error.h"

namespace {

using snapshot_test::J;
using snapshot_test::N;

FPathPtr P(const char* s) {
  return FPath::pathWithString(s);
}
// Wraps the value in a leaf directly, so a placeholder dictionary such as {".sv": "timestamp"} is
// held as one leaf value.
FNodePtr leaf(os::Value v) {
  return std::make_shared<const FLeafNode>(std::move(v));
}
const FNodePtr& empty() {
  return FEmptyNode::emptyNode();
}

TEST(FChildrenNodeTest, UpdatesRemoveEmptyChildrenAndDropPriority) {
  auto node = N(R"({".priority": 3, "a": 1, "b": 2})");
  auto withoutA = node->updateImmediateChild("a", empty());
  EXPECT_EQ(withoutA->numChildren(), 1);
  EXPECT_FALSE(withoutA->hasChild("a"));
  EXPECT_TRUE(withoutA->getPriority()->isEqual(*N("3")));
  auto none = withoutA->updateImmediateChild("b", empty());
  // Removing the last child drops priority 3 with it, since an empty node carries no priority. For
  // the same reason the next line's updatePriority has no effect.
  EXPECT_EQ(none, empty());
  EXPECT_EQ(empty()->updatePriority(N("1")), empty());

  // The missing levels x and y are created on the way down.
  auto deep = empty()->updateChild(*P("/x/y/z"), N("5"));
  EXPECT_EQ(deep->val(), J(R"({"x": {"y": {"z": 5}}})"));
  EXPECT_EQ(deep->getChild(*P("/x/y"))->val(), J(R"({"z": 5})"));
  // Removal collapses upwards: without z, y is empty, then x, then the root.
  EXPECT_EQ(deep->updateChild(*P("/x/y/z"), empty()), empty());
  // An empty path addresses the node itself, so the whole tree is replaced by the leaf.
  EXPECT_EQ(deep->updateChild(*FPath::empty(), N("1"))->val(), J("1"));
  // Setting through ".priority" sets the priority.
  auto prioritized = deep->updateChild(*P("/x/.priority"), N("7"));
  EXPECT_EQ(prioritized->getChild(*P("/x/.priority"))->val(), J("7"));
  EXPECT_TRUE(prioritized->getChild(*P("/x"))->hasChild(".priority"));
  // The earlier snapshot must not see the priority set in the newer one.
  EXPECT_FALSE(deep->getChild(*P("/x"))->hasChild(".priority"));
}

TEST(FChildrenNodeTest, EmptyMapWithPriorityRaises) {
  // A priority needs at least one child to belong to. An empty map is accepted only when the
  // priority is the empty node too.
  EXPECT_THROW(FChildrenNode(N("1"), FChildrenMap()), os::Exception);
  EXPECT_NO_THROW(FChildrenNode(empty(), FChildrenMap()));
}

TEST(FChildrenNodeTest, LeafTurnsIntoChildrenNodeKeepingPriority) {
  auto l = N(R"({".value": "v", ".priority": 4})");
  // The leaf's value "v" is given up when a child arrives, but priority 4 carries over to the new
  // node.
  auto node = l->updateImmediateChild("a", N("1"));
  EXPECT_FALSE(node->isLeafNode());
  EXPECT_EQ(node->valForExport(true), J(R"({"a": 1, ".priority": 4})"));
  // Removing a child that a leaf cannot have returns the same leaf pointer, for a deep path as
  // well.
  EXPECT_EQ(l->updateImmediateChild("a", empty()), l);
  EXPECT_EQ(l->updateChild(*P("/a/b"), empty()), l);
  EXPECT_EQ(l->getChild(*P("/.priority"))->val(), J("4"));
  EXPECT_TRUE(l->hasChild(".priority"));
  EXPECT_FALSE(N("1")->hasChild(".priority"));
  EXPECT_EQ(l->getChild(*P("/a")), empty());
  EXPECT_EQ(l->updatePriority(N("9"))->valForExport(true), J(R"({".value": "v", ".priority": 9})"));
}

// val() gives an array when the keys are plain integers and the largest is below twice the child
// count. Keys 0, 1, 3 qualify (3 < 6) and the gap becomes null; keys 0, 5 do not (5 >= 4). "00"
// and "-1" do not count as array keys. valForExport(true) keeps the dictionary form and the
// priorities, which val() leaves out.
TEST(FChildrenNodeTest, ExportRulesForArraysAndDictionaries) {
  struct Case {
    const char* input;
    const char* val;
    const char* exported;
  } cases[] = {
      {R"({"0": "a", "1": "b", "2": "c"})", R"(["a", "b", "c"])",
       R"({"0": "a", "1": "b", "2": "c"})"},
      {R"({"0": 1, "1": 2, "3": 4})", R"([1, 2, null, 4])", nullptr},
      {R"({"0": 1, "5": 2})", R"({"0": 1, "5": 2})", nullptr},
      {R"({"00": 1, "1": 2})", R"({"00": 1, "1": 2})", nullptr},
      {R"({"1": "x"})", R"([null, "x"])", nullptr},
      {R"({"-1": 1, "0": 2})", R"({"-1": 1, "0": 2})", nullptr},
      {R"({".priority": 1, "0": true})", "[true]", R"({"0": true, ".priority": 1})"},
      {R"({"a": {".value": 1, ".priority": "p"}})", R"({"a": 1})",
       R"({"a": {".value": 1, ".priority": "p"}})"},
  };
  for (const auto& c : cases) {
    auto node = N(c.input);
    EXPECT_EQ(node->val(), J(c.val)) << c.input;
    // A null `exported` means that only val() is checked for this case.
    if (c.exported) {
      EXPECT_EQ(node->valForExport(true), J(c.exported)) << c.input;
    }
  }
  EXPECT_TRUE(empty()->val().isNull());
}

// The kinds rank as empty, booleans, numbers, strings, nodes with children, then the max node; "A"
// comes before "a".
TEST(FChildrenNodeTest, NodeOrder) {
  std::vector<FNodePtr> ordered = {empty(),    N("false"),       N("true"),
                                   N("-1"),    N("2.5"),         N("\"A\""),
                                   N("\"a\""), N(R"({"x": 1})"), FMaxNode::maxNode()};
  // Each pair is compared in both directions and each node with itself, so a one-sided comparison
  // would show up.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      int expected = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(ordered[i]->compare(*ordered[j]), expected) << i << " vs " << j;
    }
  }
  // Nodes with children tie whatever they hold, so a compare() of 0 does not imply isEqual().
  EXPECT_EQ(N(R"({"a": 1})")->compare(*N(R"({"b": 2})")), 0);
  // Placeholders sort before false, and two different ones tie.
  auto placeholder = leaf(J(R"({".sv": "timestamp"})"));
  EXPECT_EQ(placeholder->compare(*N("false")), -1);
  EXPECT_EQ(placeholder->compare(*leaf(J(R"({".sv": "x"})"))), 0);
}

TEST(FChildrenNodeTest, EqualityKeepsBooleansApartFromNumbers) {
  EXPECT_FALSE(N("true")->isEqual(*N("1")));
  EXPECT_TRUE(N("1")->isEqual(*N("1.0")));
  // Nodes that are equal must hash alike, or hashed lookups would miss them.
  EXPECT_EQ(N("1")->hash(), N("1.0")->hash());
  // The array [true] is the same tree as {"0": true}, and the order of keys in the text does not
  // matter.
  EXPECT_TRUE(N(R"({"a": 1, "b": [true]})")->isEqual(*N(R"({"b": {"0": true}, "a": 1})")));
  EXPECT_EQ(N(R"({"a": 1, "b": [true]})")->hash(), N(R"({"b": {"0": true}, "a": 1})")->hash());
  EXPECT_FALSE(N(R"({"a": 1})")->isEqual(*N(R"({".priority": 1, "a": 1})")));
  EXPECT_FALSE(N(R"({"a": 1})")->isEqual(*N(R"({"a": 1, "b": 1})")));
  // The max node has no children yet is not empty, so equality must tell the two apart from either
  // side.
  EXPECT_FALSE(empty()->isEqual(*FMaxNode::maxNode()));
  EXPECT_FALSE(FMaxNode::maxNode()->isEqual(*empty()));
  EXPECT_FALSE(FMaxNode::maxNode()->isEmpty());
  EXPECT_EQ(FMaxNode::maxNode()->numChildren(), 0);
  EXPECT_TRUE(
      FNamedNode::nodeWithName("a", N("1"))->isEqual(*FNamedNode::nodeWithName("a", N("1.0"))));
}

TEST(FChildrenNodeTest, PriorityIsDeliveredBeforeFirstKeyAfterIt) {
  auto collect = [](const FNodePtr& node) {
    std::vector<std::string> keys;
    // The cast is unchecked: `node` has to be a children node, not a leaf.
    static_cast<const FChildrenNode&>(*node).enumerateChildrenAndPriorityUsingBlock(
        [&](const std::string& key, const FNodePtr&, bool*) { keys.push_back(key); });
    return keys;
  };
  using V = std::vector<std::string>;
  // ".priority" is delivered just before the first key that sorts after it. Integer keys sort
  // ahead of it, so with only "1" and "2" it is not delivered at all.
  EXPECT_EQ(collect(N(R"({".priority": 1, "1": 1, "2": 2})")), (V{"1", "2"}));
  EXPECT_EQ(collect(N(R"({".priority": 1, "1": 1, "a": 2})")), (V{"1", ".priority", "a"}));
  // "!" and "-" come before "." in ASCII, so those keys precede the priority.
  EXPECT_EQ(collect(N(R"({".priority": 1, "!": 1, "-a": 2, "a": 3})")),
            (V{"!", "-a", ".priority", "a"}));
}

TEST(FChildrenNodeTest, WalksPredecessorsAndEnumerators) {
  auto node = N(R"({"b": 1, "10": 2, "9": 3, "a": 4})");
  std::vector<std::string> forward, backward;
  node->enumerateChildrenUsingBlock(
      [&](const std::string& k, const FNodePtr&, bool*) { forward.push_back(k); });
  node->enumerateChildrenReverse(true, [&](const std::string& k, const FNodePtr&, bool* stop) {
    backward.push_back(k);
    *stop = backward.size() == 2;
  });
  // Integer keys go first in numeric order, 9 before 10, although as text "10" would lead.
  EXPECT_EQ(forward, (std::vector<std::string>{"9", "10", "a", "b"}));
  EXPECT_EQ(backward, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(node->predecessorChildKey("a"), "10");
  EXPECT_EQ(node->predecessorChildKey("9"), std::nullopt);
  auto e = node->childEnumerator();
  auto first = e.nextObject();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->name(), "9");
  const auto& children = static_cast<const FChildrenNode&>(*node);
  EXPECT_EQ(children.firstChild()->name(), "9");
  EXPECT_EQ(children.lastChild()->name(), "b");
  // A missing key gives a null pointer here, but the empty node from getImmediateChild.
  EXPECT_EQ(children.childrenGetter("zz"), nullptr);
  EXPECT_EQ(node->getImmediateChild("zz"), empty());
}

TEST(FChildrenNodeTest, ManyChildrenUseTheTreeForm) {
  FNodePtr node = empty();
  for (int i = 0; i < 100; ++i) node = node->updateImmediateChild(std::to_string(i), N("1"));
  EXPECT_EQ(node->numChildren(), 100);
  EXPECT_TRUE(static_cast<const FChildrenNode&>(*node).children().isTreeForm());
  EXPECT_EQ(node->val().size(), 100u);
  // Keys 0 to 99 with 100 children: 99 < 200, so an array.
  EXPECT_TRUE(node->val().isArray());
  // Leaves keys 60 to 99, which are too sparse for an array.
  for (int i = 0; i < 60; ++i) node = node->updateImmediateChild(std::to_string(i), empty());
  EXPECT_EQ(node->numChildren(), 40);
  EXPECT_TRUE(node->val().isDictionary());  // largest key 99 is not below 2 x 40
}

TEST(FChildrenNodeTest, SizeEstimates) {
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*empty()), 4);
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*N("1")), 8);
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*N("true")), 4);
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*N("\"ab\xF0\x9F\x98\x80\"")), 6);
  // The value's 8, a fixed 24 for having a priority, and the priority's own 8.
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*N(R"({".value": 1, ".priority": 2})")),
            8 + 24 + 8);
  // 1 for the node, then for its child the 2 characters of the key, 4 of overhead and 8 for the
  // number.
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*N(R"({"ab": 1})")), 1 + 2 + 4 + 8);
  // A placeholder has no size to estimate, so it raises rather than returning a guess.
  EXPECT_THROW(FSnapshotUtilities::estimateSerializedNodeSize(*leaf(J(R"({".sv": "timestamp"})"))),
               os::Exception);
}

}  // namespace
