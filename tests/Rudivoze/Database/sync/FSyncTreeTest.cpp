/*
 * Scripts server data, user writes, acks and listen changes against a sync tree and compares the
 * events each call returns, as text, with the expected list. The fixture gives each test a new
 * tree wired to a ListenLog, so a test sees both what the tree raises and which listens it starts
 * or stops; the server's side is played by calling the tree or a recorded onComplete. Steps inside
 * a test build on one another, because registrations, write ids and cached data carry over from
 * call to call. The plain tests check compound writes, the child change accumulator and query
 * parameters without a tree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Rudivoze/Database/snapshot/FServerValues.h"
#include "Rudivoze/Database/sync/FLimitedFilter.h"
#include "SyncTestSupport.h"

using namespace synctest;
using ::testing::ElementsAre;

namespace {

class SyncTreeFixedClock : public FClock {
 public:
  // Fixed at 1.5 seconds so that a resolved server timestamp can be predicted: 1.5 s is 1500 ms,
  // the number the update dictionary test expects.
  double currentTime() const override { return 1.5; }
};

struct SyncTreeFixture : ::testing::Test {
  std::shared_ptr<ListenLog> log = std::make_shared<ListenLog>();
  // Members are initialised in the order they are declared, so log has to stand above tree: the
  // provider takes its copy of the pointer here.
  std::shared_ptr<FSyncTree> tree = std::make_shared<FSyncTree>(recordingProvider(log));
  SyncTreeFixedClock clock;
};

TEST_F(SyncTreeFixture, ServerDataUserWritesAcksAndRevertsRaiseTheRightEvents) {
  auto value = valueRegistration(1);
  auto child = childRegistration(2);
  // Nothing is known about /a yet, so registering has no events to give back.
  EXPECT_TRUE(tree->addEventRegistration(value, query("/a")).empty());
  EXPECT_TRUE(tree->addEventRegistration(child, query("/a")).empty());
  // Both registrations are for the same query and share one listen. It is the default query, which
  // goes out without a tag.
  ASSERT_EQ(log->starts.size(), 1u);
  EXPECT_FALSE(log->starts[0].tag);

  // The child events come before the value event, and y names x as its previous child while x,
  // being first, names none.
  EXPECT_THAT(describe(tree->applyServerOverwriteAtPath(path("/a"), node(R"({"x":1,"y":2})"))),
              ElementsAre("added x 1", "added y <x> 2", "value /a {\"x\":1,\"y\":2}"));
  // A visible user write shows at once; a revert undoes it.
  EXPECT_THAT(describe(tree->applyUserOverwriteAtPath(path("/a/x"), node("5"), 1, true)),
              ElementsAre("changed x 5", "value /a {\"x\":5,\"y\":2}"));
  // The second argument decides between revert (true) and confirm (false). Dropping write 1
  // uncovers the server's x, so 5 goes back to 1.
  EXPECT_THAT(describe(tree->ackUserWriteWithWriteId(1, true, true, clock)),
              ElementsAre("changed x 1", "value /a {\"x\":1,\"y\":2}"));
  // A confirmed write followed by the server's own data raises nothing more.
  EXPECT_EQ(tree->applyUserMergeAtPath(
                    path("/a"), FCompoundWrite::emptyWrite()->addWrite(node("3"), FPath("z")), 2)
                .size(),
            2u);
  // The merge above already raised two events, the added z and the new value. The server now sends
  // the same z, so the visible data stays as it is.
  EXPECT_TRUE(tree->applyServerMergeAtPath(
                      path("/a"), FCompoundWrite::emptyWrite()->addWrite(node("3"), FPath("z")))
                  .empty());
  // Confirming drops write 2 from the pending writes, but the server data already holds z=3
  // underneath, so there is no difference to report. With the two steps swapped, z would have no
  // server data behind it when the write goes.
  EXPECT_TRUE(tree->ackUserWriteWithWriteId(2, false, true, clock).empty());
  // Removing the child listener leaves the value listener; the listen stays.
  EXPECT_TRUE(tree->removeEventRegistration(child, query("/a"), nullptr).empty());
  EXPECT_TRUE(log->stops.empty());
  EXPECT_TRUE(tree->removeEventRegistration(value, query("/a"), nullptr).empty());
  // The listen ends with the last registration on the query, and exactly once.
  ASSERT_EQ(log->stops.size(), 1u);
}

TEST_F(SyncTreeFixture, HiddenWritesRaiseNothingAndLaterWritesHideEarlierOnes) {
  auto value = valueRegistration(1);
  tree->addEventRegistration(value, query("/"));
  tree->applyServerOverwriteAtPath(path("/"), node(R"({"a":1})"));
  // The last argument is the visible flag. With false the write is kept under its id but raises no
  // event, and since it was not shown, reverting it is silent too.
  EXPECT_TRUE(tree->applyUserOverwriteAtPath(path("/a"), node("2"), 1, false).empty());
  EXPECT_TRUE(tree->ackUserWriteWithWriteId(1, true, true, clock).empty());
  tree->applyUserOverwriteAtPath(path("/a"), node("2"), 2, true);
  // Write 3 replaces the whole root, so the a=2 of write 2 no longer shows through anywhere.
  tree->applyUserOverwriteAtPath(path("/"), node(R"({"a":3})"), 3, true);
  // Write 2 is completely hidden by write 3: its revert changes nothing.
  EXPECT_TRUE(tree->ackUserWriteWithWriteId(2, true, true, clock).empty());
  // Write 2 is already gone, so the value falls back from 3 to the server's 1 and not to 2.
  EXPECT_THAT(describe(tree->ackUserWriteWithWriteId(3, true, true, clock)),
              ElementsAre("value / {\"a\":1}"));
}

TEST_F(SyncTreeFixture, LimitedWindowReplacesItsEdgeAndRefillsFromTheServerCache) {
  auto all = valueRegistration(1);
  auto limited = childRegistration(2);
  tree->addEventRegistration(all, query("/"));
  tree->applyServerOverwriteAtPath(path("/"), node(R"({"a":1,"b":2,"c":3})"));
  // Orders by the children's values and keeps the lowest two. With a=1, b=2, c=3 the window starts
  // as a, b.
  FQuerySpecPtr first2 = query(
      "/", FQueryParams::defaultInstance()->orderBy(FValueIndex::valueIndex())->limitToFirst(2));
  EXPECT_THAT(describe(tree->addEventRegistration(limited, first2)),
              ElementsAre("added a 1", "added b <a> 2"));
  // Covered by the default listen: a tag, but no listen of its own.
  EXPECT_TRUE(tree->tagForQuery(*first2));
  // The count is still 1 from the value registration on the root.
  EXPECT_EQ(log->starts.size(), 1u);
  // With c=0 the order becomes c, a, b. The window of two is now c, a, so b drops out although its
  // own data did not change, and c enters at the front without a previous child.
  EXPECT_THAT(describe(tree->applyServerOverwriteAtPath(path("/c"), node("0"))),
              ElementsAre("value / {\"a\":1,\"b\":2,\"c\":0}", "removed b 2", "added c 0"));
  // Deleting a leaves room for one more child. The root listen has the full data, so b can come
  // back at once, placed after c.
  EXPECT_THAT(describe(tree->applyServerOverwriteAtPath(path("/a"), node("null"))),
              ElementsAre("value / {\"b\":2,\"c\":0}", "removed a 1", "added b <c> 2"));
  // A changed index value yields moved then changed, both with the new
  // previous child (views in creation order: the default view first).
  EXPECT_THAT(describe(tree->applyServerOverwriteAtPath(path("/c"), node("5"))),
              ElementsAre("value / {\"b\":2,\"c\":5}", "moved c <b> 5", "changed c <b> 5"));
}

TEST_F(SyncTreeFixture, DefaultListenCoversTaggedListensAndRestartsThemWhenRemoved) {
  auto limited = childRegistration(1);
  auto all = valueRegistration(2);
  // The limit makes this a query of its own, which needs a tag to tell its data apart. With one
  // place counted from the end, only q of the later data {p, q} fits.
  FQuerySpecPtr limitedQuery = query("/a/b", FQueryParams::defaultInstance()->limitToLast(1));
  tree->addEventRegistration(limited, limitedQuery);
  ASSERT_EQ(log->starts.size(), 1u);
  // Copied out of the log, because later starts grow the vector and may move its entries.
  const auto tag = log->starts[0].tag;
  ASSERT_TRUE(tag);
  // A default listen on /a delivers everything below it, /a/b included, so the tagged listen has
  // become redundant and is stopped under the tag it was started with.
  tree->addEventRegistration(all, query("/a"));
  ASSERT_EQ(log->starts.size(), 2u);
  ASSERT_EQ(log->stops.size(), 1u);
  EXPECT_TRUE(log->stops[0].first->isEqual(*limitedQuery));
  EXPECT_EQ(log->stops[0].second, tag);

  // With the cover gone, the limited query needs its own listen again. It keeps its old tag, so
  // tagged data still finds the same view.
  tree->removeEventRegistration(all, query("/a"), nullptr);
  ASSERT_EQ(log->starts.size(), 3u);
  EXPECT_TRUE(log->starts[2].query->isEqual(*limitedQuery));
  EXPECT_EQ(log->starts[2].tag, tag);
  ASSERT_EQ(log->stops.size(), 2u);
  EXPECT_TRUE(log->stops[1].first->isDefault());

  // Tagged data reaches only the tagged view; an unknown tag or a path
  // outside the query changes nothing.
  EXPECT_THAT(
      describe(tree->applyTaggedQueryOverwriteAtPath(path("/a/b"), node(R"({"p":1,"q":2})"), *tag)),
      ElementsAre("added q 2"));
  EXPECT_TRUE(tree->applyTaggedQueryOverwriteAtPath(path("/a/b"), node("1"), *tag + 7).empty());
  EXPECT_TRUE(tree->applyTaggedQueryOverwriteAtPath(path("/z"), node("1"), *tag).empty());
}

// Ordering alone leaves no child out, so the listen can be the plain default one, without a tag;
// the order matters only to the local view.
TEST_F(SyncTreeFixture, OrderedQueryWithoutLimitListensAsTheDefaultQuery) {
  tree->addEventRegistration(
      valueRegistration(1),
      query("/a", FQueryParams::defaultInstance()->orderBy(FKeyIndex::keyIndex())));
  ASSERT_EQ(log->starts.size(), 1u);
  EXPECT_TRUE(log->starts[0].query->isDefault());
  EXPECT_FALSE(log->starts[0].tag);
}

TEST_F(SyncTreeFixture, RefusedListenCancelsEveryRegistrationWithoutStopping) {
  tree->addEventRegistration(valueRegistration(1), query("/a"));
  tree->addEventRegistration(childRegistration(2), query("/a"));
  // Registered without a cancel block, so it is removed like the other two but yields no cancel
  // event: three registrations, two events.
  tree->addEventRegistration(valueRegistration(3, false), query("/a"));
  auto events = log->starts.at(0).onComplete("permission_denied");
  EXPECT_THAT(describe(events), ElementsAre("cancel /a", "cancel /a"));
  // The listen was refused and is already over, so there is nothing to stop. The tree must also
  // drop the sync point, or the refused registrations would linger.
  EXPECT_TRUE(log->stops.empty());
  EXPECT_TRUE(tree->syncPointTree().isEmpty());
}

// "ok" without any data before it means the location is complete and empty. That turns an unknown
// value into a known null, which the value listener is told about.
TEST_F(SyncTreeFixture, ListenCompleteMakesAnEmptyLocationKnown) {
  tree->addEventRegistration(valueRegistration(1), query("/a"));
  EXPECT_THAT(describe(log->starts.at(0).onComplete("ok")), ElementsAre("value /a null"));
}

// Keeping a query synced is a yes or no state, not a count: after two calls with true, one call
// with false ends the listen. Turning it off for /other, which was not kept, stops nothing.
TEST_F(SyncTreeFixture, KeepSyncedAddsItsRegistrationOnce) {
  tree->keepQuerySynced(query("/k"), true);
  tree->keepQuerySynced(query("/k"), true);
  EXPECT_EQ(log->starts.size(), 1u);
  tree->keepQuerySynced(query("/other"), false);
  tree->keepQuerySynced(query("/k"), false);
  EXPECT_EQ(log->stops.size(), 1u);
}

TEST_F(SyncTreeFixture, TransactionsSeeHiddenWritesExceptExcludedOnes) {
  tree->addEventRegistration(valueRegistration(1), query("/"));
  tree->applyServerOverwriteAtPath(path("/"), node(R"({"a":1})"));
  tree->applyUserOverwriteAtPath(path("/a"), node("2"), 1, false);
  tree->applyUserMergeAtPath(path("/"),
                             FCompoundWrite::emptyWrite()->addWrite(node("9"), FPath("b/c")), 2);
  // Write 1 was made with visible set to false, yet this calculation includes it and gives 2.
  // Excluding its id in the next step uncovers the server's 1.
  EXPECT_EQ(tree->calcCompleteEventCacheAtPath(path("/a"), nullptr)->val(), os::Value(2));
  std::vector<int64_t> excluded{1};
  EXPECT_EQ(tree->calcCompleteEventCacheAtPath(path("/a"), &excluded)->val(), os::Value(1));
  // A merge above the location with deeper writes below it still counts.
  EXPECT_EQ(tree->calcCompleteEventCacheAtPath(path("/b/c"), nullptr)->val(), os::Value(9));
}

TEST(FCompoundWriteTest, FoldsOverlappingWritesAndAppliesPrioritiesLast) {
  // The later write at a replaces the deeper one made before it, so a/b leaves no trace.
  auto w = FCompoundWrite::emptyWrite()
               ->addWrite(node("1"), FPath("a/b"))
               ->addWrite(node("2"), FPath("a"));
  EXPECT_EQ(w->valForExport(true), os::Value(os::Dictionary{{"a", 2}}));
  // Here the deeper write comes second and is folded into the node already written at a, so one
  // write {x:1, b:2} remains.
  w = FCompoundWrite::emptyWrite()
          ->addWrite(node(R"({"x":1})"), FPath("a"))
          ->addWrite(node("2"), FPath("a/b"));
  EXPECT_EQ(w->valForExport(true),
            os::Value(os::Dictionary{{"a", os::Dictionary{{"b", 2}, {"x", 1}}}}));
  // Since a/b lives inside the write at a, there is no separate write at that path to remove, and
  // the result equals the original.
  EXPECT_TRUE(w->removeWriteAtPath(FPath("a/b"))->isEqual(*w));
  // The write at a covers all of its children, so a/q is known to be empty. That is an empty root
  // write, which differs from having no root write.
  EXPECT_TRUE(w->childCompoundWriteAtPath(FPath("a/q"))->rootWrite()->isEmpty());

  // An empty node cannot hold a priority, so a priority applied to nothing disappears.
  auto priority = FCompoundWrite::emptyWrite()->addWrite(node("5"), FPath(".priority"));
  EXPECT_TRUE(priority->applyToNode(FEmptyNode::emptyNode())->isEmpty());
  auto withChild = priority->addWrite(node("1"), FPath("x"));
  // The priority was added before x, yet it has to be applied after it: set first on the empty
  // node it would be lost, as just shown.
  FNodePtr applied = withChild->applyToNode(FEmptyNode::emptyNode());
  EXPECT_EQ(applied->getPriority()->val(), os::Value(5));
  EXPECT_EQ(applied->getImmediateChild("x")->val(), os::Value(1));
}

TEST(FCompoundWriteTest, FoldedWritesKeepThePlacesTheyMadeObjects) {
  // Each case: writes folded in order, applied to the data; the result must
  // be what applying them one by one gives.
  struct Case {
    const char* data;
    std::vector<std::pair<const char*, const char*>> writes;  // path, JSON
  };
  // In the first case c/b/c=4 turns the leaf b (0) into an object, and deleting c/b/c then leaves
  // b empty, so the stepwise result has no c at all. Folding the pair into a bare deletion would
  // leave b at 0, which is right only for the last case, where the deletion stands alone.
  const std::vector<Case> cases = {
      {R"({"c":{"b":0}})", {{"c/b/c", "4"}, {"c/b/c", "null"}}},
      {R"({"c":5})", {{"c/b/c", "4"}, {"c/b/c", "null"}}},
      {R"({"c":{"b":7,"x":1}})", {{"c/b/c", "4"}, {"c/b/c", "null"}}},
      {R"({"c":{"b":0}})", {{"c/b/c/d", "4"}, {"c/b/c", "null"}}},
      {R"({"c":{"b":0}})", {{"c/b/c", R"({"x":1})"}, {"c/b/c/x", "null"}}},
      {R"({"c":{"b":0}})", {{"c/b/c", "4"}, {"c/b/c", "null"}, {"c/b/d", "1"}}},
      {R"({"c":{"b":0}})", {{"c/b/c", "4"}, {"c/b/c", "null"}, {"c/b", "3"}}},
      {"5", {{"c", "4"}, {"c", "null"}}},
      // A priority written and removed leaves its leaf alone.
      {R"({"c":3})", {{"c/.priority", "4"}, {"c/.priority", "null"}}},
      // A removal with nothing before it changes nothing above.
      {R"({"c":{"b":0}})", {{"c/b/c", "null"}}},
  };
  for (const Case& c : cases) {
    FNodePtr stepByStep = node(c.data);
    auto folded = FCompoundWrite::emptyWrite();
    std::string trace;
    for (const auto& [p, json] : c.writes) {
      stepByStep = stepByStep->updateChild(FPath(p), node(json));
      folded = folded->addWrite(node(json), FPath(p));
      trace += std::string(" ") + p + "=" + json;
    }
    // Adds the data and its writes to the message of a failure in this round, as the line number
    // alone would not tell the cases apart.
    SCOPED_TRACE(std::string(c.data) + trace);
    EXPECT_EQ(folded->applyToNode(node(c.data))->val(), stepByStep->val());
    // Seen from below the root as the write tree does.
    EXPECT_EQ(folded->childCompoundWriteAtPath(FPath("c"))
                  ->applyToNode(node(c.data)->getImmediateChild("c"))
                  ->val(),
              stepByStep->getImmediateChild("c")->val());
  }
}

TEST_F(SyncTreeFixture, RebuildingTheVisibleDataKeepsADeletionUnderAFormerLeaf) {
  auto value = valueRegistration(1);
  tree->addEventRegistration(value, query("/"));
  tree->applyServerOverwriteAtPath(path("/"), node(R"({"c":{"b":0},"k":1})"));
  // Write 1 makes the leaf b an object and write 2 empties it again, so c vanishes from the
  // visible data. Both writes are needed for that: a rebuild that kept just the deletion would
  // bring back b=0.
  tree->applyUserOverwriteAtPath(path("/c/b/c"), node("4"), 1, true);
  tree->applyUserOverwriteAtPath(path("/c/b/c"), node("null"), 2, true);
  tree->applyUserOverwriteAtPath(path("/k"), node("2"), 3, true);
  EXPECT_EQ(tree->calcCompleteEventCacheAtPath(path("/"), nullptr)->val(),
            os::Value(os::Dictionary{{"k", 2}}));
  // Reverting a write at the root rebuilds the visible data from the rest.
  EXPECT_THAT(describe(tree->ackUserWriteWithWriteId(3, true, true, clock)),
              ElementsAre("value / {\"k\":1}"));
  // Write 3 is already reverted, so naming it must not change the result; it still asks for the
  // calculation with an exclusion list.
  std::vector<int64_t> excluded{3};
  EXPECT_EQ(tree->calcCompleteEventCacheAtPath(path("/"), &excluded)->val(),
            os::Value(os::Dictionary{{"k", 1}}));
}

TEST(FCompoundWriteTest, UpdateDictionariesAreValidatedAndResolved) {
  os::Dictionary update{{"a/b", 1}, {"c", os::Dictionary{{".sv", "timestamp"}}}};
  auto write = FSnapshotUtilities::compoundWriteFromDictionary(update, "updateChildValues:");
  SyncTreeFixedClock clock;
  auto resolved = FServerValues::resolveDeferredValueCompoundWrite(
      write, FServerValues::generateServerValues(clock));
  EXPECT_EQ(resolved->completeNodeAtPath(FPath("c"))->val(), os::Value(1500));
  EXPECT_EQ(resolved->completeNodeAtPath(FPath("a/b"))->val(), os::Value(1));
  try {
    // One update cannot set both a and something below a, as the result would depend on the order.
    // FAIL() returns from the test, so it passes only through the catch.
    FSnapshotUtilities::compoundWriteFromDictionary({{"a", 1}, {"a/b", 2}}, "update");
    FAIL() << "ancestor paths accepted";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "InvalidRudivozeData");
  }
}

TEST(FChildChangeAccumulatorTest, CollapsesChangesOfOneChild) {
  FChildChangeAccumulator accumulator;
  auto n = FIndexedNode::indexedNodeWithNode(node("1"));
  // Added then removed cancels out, which leaves the accumulator free to take the same key again
  // below.
  accumulator.trackChildChange(std::make_shared<FChange>(FIRDataEventTypeChildAdded, n, "k"));
  accumulator.trackChildChange(std::make_shared<FChange>(FIRDataEventTypeChildRemoved, n, "k"));
  EXPECT_TRUE(accumulator.changes().empty());
  // Removed then added means the child was there before and after, so the pair is reported as one
  // change.
  accumulator.trackChildChange(std::make_shared<FChange>(FIRDataEventTypeChildRemoved, n, "k"));
  accumulator.trackChildChange(std::make_shared<FChange>(FIRDataEventTypeChildAdded, n, "k"));
  ASSERT_EQ(accumulator.changes().size(), 1u);
  EXPECT_EQ(accumulator.changes()[0]->type(), FIRDataEventTypeChildChanged);
  // The entry for k is now a change, so the child exists and cannot be added once more.
  EXPECT_THROW(
      accumulator.trackChildChange(std::make_shared<FChange>(FIRDataEventTypeChildAdded, n, "k")),
      os::Exception);
}

TEST(FQueryParamsTest, QueryObjectRoundTrip) {
  auto params = FQueryParams::defaultInstance()
                    ->orderBy(FKeyIndex::keyIndex())
                    ->startAt(node("\"b\""), std::string("b"))
                    ->limitTo(3);
  os::Value wire = params->wireProtocolParams();
  // limitTo names no side, yet the wire form carries "l" here, where a start bound is set.
  EXPECT_EQ(wire["vf"], os::Value("l"));
  EXPECT_EQ(wire["i"], os::Value(".key"));
  auto back = FQueryParams::fromQueryObject(wire);
  EXPECT_TRUE(back->isEqual(*params));
  EXPECT_EQ(back->hash(), params->hash());
  // Compares the pointers, so an empty dictionary has to yield the shared default instance and not
  // just an equal one.
  EXPECT_EQ(FQueryParams::fromQueryObject(os::Dictionary{}), FQueryParams::defaultInstance());
  EXPECT_THROW(FQueryParams::fromQueryObject(os::Dictionary{{"vf", "x"}}), os::Exception);
  // With both bounds set and a limit that names no side, it is open which end the one child should
  // be taken from, so the parameters are not valid.
  EXPECT_FALSE(
      FQueryParams::defaultInstance()->startAt(node("1"))->endAt(node("2"))->limitTo(1)->isValid());
}

}  // namespace
