// Reads, writes, listeners and queries through the public interface against
// the loopback database server over TLS.
#include <gtest/gtest.h>

#include "Rudivoze/Database/api/FIRServerValue.h"
#include "Rudivoze/Database/utilities/FClock.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"

namespace {

using morvi_test::Completion;
using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;
using morvi_test::SeenValues;

os::Value json(const std::string& text) {
  return os::JSON::parse(text);
}

TEST_F(DatabaseApiTest, SetUpdateRemoveReachTheServerAndOtherClients) {
  // The reader does no writing of its own, so what its listener shows has come from the writer by
  // way of the server.
  auto writer = open();
  auto reader = open();
  auto seen = watch(reader->reference().child("items"));

  Completion set;
  writer->reference().child("items").setValue(json(R"({"a":1,"b":{"c":"x"}})"), set.block());
  // The result is read after the completion has run; before that, neither the error nor the
  // server's data says anything about the write.
  ASSERT_TRUE(eventually([&] { return set.isDone(); }));
  EXPECT_EQ(set.error, nullptr);
  EXPECT_EQ(set.path, "/items");
  EXPECT_EQ(db.server->data(kNamespace, "/items"), json(R"({"a":1,"b":{"c":"x"}})"));
  ASSERT_TRUE(eventually([&] { return seen->last() == json(R"({"a":1,"b":{"c":"x"}})"); }));

  Completion update;
  // An update changes the named places and leaves the rest: "a" goes from 1 to 2, and the path
  // "b/d" adds a child to "b" while "b/c" keeps its "x". A set at "items" would have dropped "c".
  writer->reference().child("items").updateChildValues(os::Dictionary{{"a", 2}, {"b/d", true}},
                                                       update.block());
  ASSERT_TRUE(eventually([&] { return update.isDone(); }));
  EXPECT_EQ(update.error, nullptr);
  EXPECT_EQ(db.server->data(kNamespace, "/items"), json(R"({"a":2,"b":{"c":"x","d":true}})"));
  ASSERT_TRUE(
      eventually([&] { return seen->last() == json(R"({"a":2,"b":{"c":"x","d":true}})"); }));

  Completion remove;
  // Removing "items/b" takes both "c" and "d" with it and leaves {"a":2}, the one child beside it.
  writer->reference().child("items/b").removeValue(remove.block());
  ASSERT_TRUE(eventually([&] { return remove.isDone(); }));
  EXPECT_EQ(db.server->data(kNamespace, "/items"), json(R"({"a":2})"));
  ASSERT_TRUE(eventually([&] { return seen->last() == json(R"({"a":2})"); }));

  // setValue of null removes, as removeValue does.
  Completion nulled;
  writer->reference().child("items").setValue(os::Value(), nulled.block());
  ASSERT_TRUE(eventually([&] { return nulled.isDone(); }));
  EXPECT_TRUE(db.server->data(kNamespace, "/items").isNull());
  // A null alone could be an early value from before the first write. Set, update and remove
  // account for three values already, so the count must pass three for the null to come from this
  // last write.
  ASSERT_TRUE(eventually([&] { return seen->last().isNull() && seen->size() > 3; }));
}

TEST_F(DatabaseApiTest, LocalEventsComeAtOnceAndTheWriterSeesItsOwnValue) {
  auto database = open();
  auto ref = database->reference().child("local");
  auto seen = watch(ref);
  // Waiting for the null fixes the starting count at one, so the total of two at the end means
  // exactly one event for the write.
  ASSERT_TRUE(eventually([&] { return seen->size() == 1; }));  // the initial null
  ref.setValue(os::Value("mine"));
  // The local value arrives without waiting for the server's answer.
  ASSERT_TRUE(eventually([&] { return seen->last() == os::Value("mine"); }, 0));
  // The count below is taken after the server holds the value; taken earlier, it could miss an
  // extra event.
  ASSERT_TRUE(
      eventually([&] { return db.server->data(kNamespace, "/local") == os::Value("mine"); }));
  EXPECT_EQ(seen->size(), 2u);  // no second event for the acknowledgement
}

// Keys are made by the client, one after another and quickly, so their order has to hold even for
// keys made within the same moment.
TEST_F(DatabaseApiTest, PushIdsSortInCreationOrder) {
  auto database = open();
  auto list = database->reference().child("pushed");
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Completion>> acks;
  for (int i = 0; i < 5; ++i) {
    auto child = list.childByAutoId();
    ASSERT_EQ(child.key()->size(), 20u);
    keys.push_back(*child.key());
    // Held by pointer so that each Completion stays at its address while the vector grows with
    // writes still waiting for their answers.
    acks.push_back(std::make_unique<Completion>());
    child.setValue(i, acks.back()->block());
  }
  // Every write acknowledged, so the listener below starts from server data
  // alone.
  ASSERT_TRUE(eventually([&] {
    for (auto& ack : acks)
      if (!ack->isDone()) return false;
    return true;
  }));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The sorted check accepts equal neighbours, so distinct keys need this check of their own: five
  // keys must leave five entries in the set.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 5u);
  ASSERT_TRUE(eventually([&] { return db.server->data(kNamespace, "/pushed").size() == 5; }));

  auto seen = std::make_shared<SeenValues>();
  // The callback holds its own share of `seen`, which keeps the record alive for as long as the
  // listener exists.
  list.observeEventType(FIRDataEventTypeChildAdded,
                        [seen](const FIRDataSnapshot& s) { seen->add(s.value(), *s.key()); });
  ASSERT_TRUE(eventually([&] { return seen->size() == 5; }));
  // Child events arrive in key order, so matching the list of creation order shows from the
  // reading side that the two orders agree.
  EXPECT_EQ(seen->keyCopy(), keys);
}

TEST_F(DatabaseApiTest, GetAndValueListenersFollowTheServer) {
  // Placed on the server directly, before any client opens, so the values below have to be fetched
  // rather than come from a local write.
  db.server->setData(kNamespace, "/config", json(R"({"mode":"strict","level":3})"));
  auto database = open();
  std::atomic<int> single{0};
  os::Value singleValue;
  database->reference().child("config").observeSingleEventOfType(FIRDataEventTypeValue,
                                                                 [&](const FIRDataSnapshot& s) {
                                                                   // The value is stored before the counter is raised.
                                                                   // The test waits on the counter and then reads the
                                                                   // value, so swapping these two lines could let it
                                                                   // read too early.
                                                                   singleValue = s.value();
                                                                   single++;
                                                                 });
  ASSERT_TRUE(eventually([&] { return single.load() == 1; }));
  EXPECT_EQ(singleValue, json(R"({"mode":"strict","level":3})"));

  // A change by another client reaches a listener; the single-event
  // observer stays silent.
  auto seen = watch(database->reference().child("config/level"));
  ASSERT_TRUE(eventually([&] { return seen->last() == os::Value(3); }));
  auto other = open();
  other->reference().child("config/level").setValue(4);
  ASSERT_TRUE(eventually([&] { return seen->last() == os::Value(4); }));
  // The value 4 has reached the listener by now, so a second call of the single-event observer
  // would have had its chance to show.
  EXPECT_EQ(single.load(), 1);

  // After removeAllObservers no further values arrive.
  database->reference().child("config/level").removeAllObservers();
  // Waiting for an event that must not come needs a bound: the write of 5 is acknowledged, the
  // shared queue is passed once and the main queue drained, and the listener must still stand at
  // 4.
  Completion done;
  other->reference().child("config/level").setValue(5, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  os::dispatch::drainMain();
  EXPECT_EQ(seen->last(), os::Value(4));
}

// The value type asked for through the previous-sibling-key form: its
// snapshots are of the observed location itself (a reference, a query, the
// root), with no previous key, and follow changes as value listeners do.
TEST_F(DatabaseApiTest, ValueEventsThroughThePreviousSiblingKeyForm) {
  db.server->setData(kNamespace, "/team", json(R"({"ann":{"age":30},"bob":{"age":20}})"));
  auto database = open();
  struct Case {
    const char* name;
    FIRDatabaseQuery query;
    std::optional<std::string> key;
    os::Value first;
  };
  // The query orders by age and keeps the first entry: bob at 20 comes before ann at 30, so its
  // value holds bob alone. Its key is still "team", that of the observed location and not of the
  // child it found.
  std::vector<Case> cases = {
      {"reference", database->reference().child("team"), "team",
       json(R"({"ann":{"age":30},"bob":{"age":20}})")},
      {"query",
       database->reference().child("team").queryOrderedByChild("age").queryLimitedToFirst(1),
       "team", json(R"({"bob":{"age":20}})")},
      {"deeper reference", database->reference().child("team/ann/age"), "age", os::Value(30)},
  };
  // Records one listener. `mu` guards the two key lists, which the callback fills and the test
  // reads; the values go to SeenValues separately.
  struct Seen {
    SeenValues values;
    std::mutex mu;
    std::vector<std::optional<std::string>> keys, previous;
  };
  std::vector<std::shared_ptr<Seen>> seen;
  for (const auto& c : cases) {
    auto s = std::make_shared<Seen>();
    c.query.observeEventTypeAndPreviousSiblingKey(
        FIRDataEventTypeValue,
        [s](const FIRDataSnapshot& snap, const std::optional<std::string>& prev) {
          {
            // The keys are recorded before the value is added. The test waits on the values, so
            // once one is there its key and previous key are there too.
            std::lock_guard<std::mutex> g(s->mu);
            s->keys.push_back(snap.key());
            s->previous.push_back(prev);
          }
          s->values.add(snap.value());
        });
    seen.push_back(s);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return seen[i]->values.size() >= 1; })) << cases[i].name;
    EXPECT_EQ(seen[i]->values.copy().front(), cases[i].first) << cases[i].name;
  }

  // A change by another client arrives as a new value of each location.
  Completion done;
  open()->reference().child("team/ann/age").setValue(10, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  // With ann at 10 and bob at 20 the one place in the query passes to ann, so its value changes
  // from bob alone to ann alone. The two references simply show the new age.
  const os::Value after[] = {json(R"({"ann":{"age":10},"bob":{"age":20}})"),
                             json(R"({"ann":{"age":10}})"), os::Value(10)};
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return seen[i]->values.last() == after[i]; })) << cases[i].name;
    std::lock_guard<std::mutex> g(seen[i]->mu);
    // Each event so far is checked, the first one and those after the change alike, so a key or
    // previous key that appears on a later update would be caught.
    for (const auto& key : seen[i]->keys) EXPECT_EQ(key, cases[i].key) << cases[i].name;
    for (const auto& prev : seen[i]->previous) EXPECT_EQ(prev, std::nullopt) << cases[i].name;
  }

  // At the root the snapshot has no key.
  auto root = std::make_shared<Seen>();
  database->reference().observeEventTypeAndPreviousSiblingKey(
      FIRDataEventTypeValue,
      [root](const FIRDataSnapshot& snap, const std::optional<std::string>&) {
        {
          std::lock_guard<std::mutex> g(root->mu);
          root->keys.push_back(snap.key());
        }
        root->values.add(snap.value());
      });
  ASSERT_TRUE(eventually([&] { return root->values.size() >= 1; }));
  // The value at the root is the whole tree, so the age just written is found by walking down
  // through it.
  EXPECT_EQ(root->values.last()["team"]["ann"]["age"], os::Value(10));
  std::lock_guard<std::mutex> g(root->mu);
  EXPECT_EQ(root->keys.front(), std::nullopt);
}

TEST_F(DatabaseApiTest, ChildEventsFollowOrderingLimitsRangesAndEqualTo) {
  // dan and eve share the score 5 on purpose: cases that include both show that equal values fall
  // back to the order of their keys.
  db.server->setData(kNamespace, "/scores",
                     json(R"({"ann":{"score":7},"bob":{"score":3},"cid":{"score":9},)"
                          R"("dan":{"score":5},"eve":{"score":5}})"));
  auto database = open();
  auto scores = database->reference().child("scores");
  struct Case {
    const char* name;
    FIRDatabaseQuery query;
    std::vector<std::string> keys;
  };
  // By score the order is bob 3, dan 5, eve 5, ann 7, cid 9. The last two are ann and cid, still
  // listed in ascending order; the first two are bob and dan, with eve losing the tie. The range 4
  // to 7 includes its upper end, so ann is in it. By key, "cid" sorts after "c" and so starts the
  // last list.
  std::vector<Case> cases = {
      {"ordered by child",
       scores.queryOrderedByChild("score"),
       {"bob", "dan", "eve", "ann", "cid"}},
      {"last two", scores.queryOrderedByChild("score").queryLimitedToLast(2), {"ann", "cid"}},
      {"first two", scores.queryOrderedByChild("score").queryLimitedToFirst(2), {"bob", "dan"}},
      {"range",
       scores.queryOrderedByChild("score").queryStartingAtValue(4).queryEndingAtValue(7),
       {"dan", "eve", "ann"}},
      {"equal to", scores.queryOrderedByChild("score").queryEqualToValue(5), {"dan", "eve"}},
      {"by key from c",
       scores.queryOrderedByKey().queryStartingAtValue("c"),
       {"cid", "dan", "eve"}},
  };
  std::vector<std::shared_ptr<SeenValues>> seen;
  for (const auto& c : cases) {
    auto s = std::make_shared<SeenValues>();
    c.query.observeEventType(FIRDataEventTypeChildAdded, [s](const FIRDataSnapshot& snap) {
      s->add(snap.value(), *snap.key());
    });
    seen.push_back(s);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    // The wait ends once enough events have come; comparing the whole list afterwards also fails
    // on a surplus key or a wrong order.
    ASSERT_TRUE(eventually([&] { return seen[i]->size() >= cases[i].keys.size(); }))
        << cases[i].name;
    EXPECT_EQ(seen[i]->keyCopy(), cases[i].keys) << cases[i].name;
  }

  // A value snapshot of an ordered query lists its children in that order.
  std::vector<std::string> ordered;
  std::atomic<bool> got{false};
  scores.queryOrderedByChild("score").observeSingleEventOfType(
      FIRDataEventTypeValue, [&](const FIRDataSnapshot& s) {
        // The list is complete before `got` is set, and the test reads it after seeing the flag.
        for (const auto& child : s.children()) ordered.push_back(*child.key());
        got = true;
      });
  ASSERT_TRUE(eventually([&] { return got.load(); }));
  EXPECT_EQ(ordered, (std::vector<std::string>{"bob", "dan", "eve", "ann", "cid"}));

  // A new low score enters the first-two window and pushes "dan" out.
  auto removed = std::make_shared<SeenValues>();
  // This listens on the query that keeps the first two, which holds bob 3 and dan 5. With fay at 1
  // the window becomes fay and bob, so one removal event is expected, for dan, although dan's data
  // stays on the server.
  cases[2].query.observeEventType(
      FIRDataEventTypeChildRemoved,
      [removed](const FIRDataSnapshot& s) { removed->add(s.value(), *s.key()); });
  scores.child("fay").setValue(os::Dictionary{{"score", 1}});
  ASSERT_TRUE(eventually([&] { return removed->size() == 1; }));
  EXPECT_EQ(removed->keyCopy()[0], "dan");
}

TEST_F(DatabaseApiTest, KeepSyncedHoldsAListenWithoutObservers) {
  auto database = open();
  auto ref = database->reference().child("synced");
  ref.keepSynced(true);
  // No observer is attached, so a listen at this path can come from keepSynced alone. The path is
  // accepted with or without its leading slash.
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : db.server->listens())
      if (l["p"].asString() == "/synced" || l["p"].asString() == "synced") return true;
    return false;
  }));
  ref.keepSynced(false);
  // The search is reversed here: a listen still present means keep waiting, and reaching the end
  // of the list means it is gone.
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : db.server->listens())
      if (l["p"].asString() == "/synced" || l["p"].asString() == "synced") return false;
    return true;
  }));
  // Locations under ".info" are refused by keepSynced, and the call raises at once.
  EXPECT_THROW(database->reference().child(".info/connected").keepSynced(true), os::Exception);
}

TEST_F(DatabaseApiTest, ServerTimestampIsReplacedByServerAndLocally) {
  auto database = open();
  auto ref = database->reference().child("stamp");
  auto seen = watch(ref);
  Completion done;
  ref.setValue(FIRServerValue::timestamp(), done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  // The server must have put a number in place of the placeholder; a stored dictionary would mean
  // the placeholder was kept as ordinary data.
  const os::Value stored = db.server->data(kNamespace, "/stamp");
  ASSERT_TRUE(stored.isNumber()) << stored.description();
  // Locally the placeholder shows as the estimated server time.
  ASSERT_TRUE(eventually([&] { return seen->last().isNumber(); }));
  const double localMillis = seen->copy()[1].asDouble();
  // The local value is an estimate made from the client's clock, so it may differ from the
  // server's. The tolerance of 60000 milliseconds is one minute.
  EXPECT_NEAR(localMillis, stored.asDouble(), 60000.0);
  // Compares addresses: both calls must return the same object, not two equal ones.
  EXPECT_EQ(&FIRServerValue::timestamp(), &FIRServerValue::timestamp());
}

TEST_F(DatabaseApiTest, InfoValuesReportConnectionAndServerTimeOffset) {
  auto database = open();
  auto seen = watch(database->reference().child(".info/connected"));
  // The offset is looked at after the connection is up, since it is learned from the server.
  ASSERT_TRUE(eventually([&] { return seen->last() == os::Value(true); }));
  auto offset = watch(database->reference().child(".info/serverTimeOffset"));
  ASSERT_TRUE(eventually([&] { return offset->last().isNumber(); }));
  auto repo = database->ensureRepo();
  // The offset is in milliseconds and the clocks in seconds: an offset of 250 would mean that
  // serverTime() runs 0.25 ahead of the local clock. The two clocks are read one after the other,
  // hence the tolerance of one second.
  const double expected = offset->last().asDouble() / 1000.0;
  EXPECT_NEAR(repo->serverTime() - FSystemClock::clock()->currentTime(), expected, 1.0);

  // Going offline and online again must each reach the listener that is already attached, without
  // observing anew.
  database->goOffline();
  ASSERT_TRUE(eventually([&] { return seen->last() == os::Value(false); }));
  database->goOnline();
  ASSERT_TRUE(eventually([&] { return seen->last() == os::Value(true); }));
}

TEST_F(DatabaseApiTest, RefusedWriteReportsTheServerError) {
  // The rule lets reads through and refuses writes, so the listener below works while the write
  // fails. It is set on "/locked" and applies to "/locked/item" beneath it.
  db.server->setRule(kNamespace, "/locked", services::DatabaseServer::Access::Allow,
                     services::DatabaseServer::Access::Deny);
  auto database = open();
  auto ref = database->reference().child("locked/item");
  auto seen = watch(ref);
  Completion done;
  ref.setValue(1, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  // Fatal on purpose: without an error there was no refusal, and the checks for the reverted value
  // would mean nothing.
  ASSERT_NE(done.error, nullptr);
  // The local value was shown, then reverted.
  ASSERT_TRUE(eventually([&] { return seen->last().isNull() && seen->size() >= 2; }))
      << os::Value(seen->copy()).description();
  // The write follows the listener at once, before the server has answered, so the first value
  // seen is the local 1. The refusal then brings the null, which makes the two events waited for
  // above.
  EXPECT_EQ(seen->copy()[0], os::Value(1));
  EXPECT_TRUE(db.server->data(kNamespace, "/locked/item").isNull());
}

}  // namespace
