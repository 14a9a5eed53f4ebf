// Transactions and on-disconnect writes through the public interface against
// the loopback database server over TLS.
#include <gtest/gtest.h>

#include "Rudivoze/Database/api/FIRMutableData.h"
#include "Rudivoze/Database/api/FIRServerValue.h"
#include "Rudivoze/Database/api/FIRTransactionResult.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"

namespace {

using morvi_test::Completion;
using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

// Gathers what transaction completions report, in the order they arrive, so errors[i] and
// values[i] belong to the same completion. One outcome can serve many transactions, as the
// contended counter test does with three clients.
struct TransactionOutcome {
  std::mutex mu;
  int completions = 0;
  int committed = 0;
  std::vector<os::ErrorPtr> errors;
  std::vector<os::Value> values;
  FTransactionCompletionBlock block() {
    // The returned callback captures a bare this, so the outcome must outlive every transaction it
    // was handed to. The tests wait for the expected count before it goes out of scope.
    return [this](const os::ErrorPtr& error, bool didCommit, const FIRDataSnapshot& snapshot) {
      std::lock_guard<std::mutex> g(mu);
      ++completions;
      if (didCommit) ++committed;
      errors.push_back(error);
      values.push_back(snapshot.value());
    };
  }
  // Taking the lock here also makes the finished completion's fields visible to the test thread.
  // That is why tests read committed, errors and values without the lock, but only after count()
  // has reached the total they expect.
  int count() {
    std::lock_guard<std::mutex> g(mu);
    return completions;
  }
};

// Adds one to whatever the location holds at the time of the run, so a rerun on a newer value
// stays correct. The value must not be computed outside the block.
FTransactionUpdateBlock increment() {
  return [](FIRMutableData& data) {
    data.setValue(data.value().asInt64() + 1);
    return FIRTransactionResult::successWithValue(data);
  };
}

TEST_F(DatabaseApiTest, TransactionCommitsAbortsAndRunsLocalOnly) {
  db.server->setData(kNamespace, "/counter", 10);
  auto database = open();
  auto ref = database->reference().child("counter");
  TransactionOutcome committed;
  ref.runTransactionBlock(increment(), committed.block());
  ASSERT_TRUE(eventually([&] { return committed.count() == 1; }));
  EXPECT_EQ(committed.committed, 1);
  EXPECT_EQ(committed.errors[0], nullptr);
  // The server held 10 before the client opened, so 11 shows that the committed run used the
  // server's value. A run on an empty location would have given 1.
  EXPECT_EQ(committed.values[0], os::Value(11));
  EXPECT_EQ(db.server->data(kNamespace, "/counter"), os::Value(11));

  // Waiting for 11 here gives the listener a known starting value, and the later steps compare its
  // whole history against it.
  auto seen = watch(ref);
  ASSERT_TRUE(eventually([&] { return seen->last() == os::Value(11); }));
  // A block that aborts sends nothing and completes uncommitted with the
  // value it saw.
  const size_t puts = db.server->requestCount("p");
  TransactionOutcome aborted;
  ref.runTransactionBlock([](FIRMutableData&) { return FIRTransactionResult::abort(); },
                          aborted.block());
  ASSERT_TRUE(eventually([&] { return aborted.count() == 1; }));
  EXPECT_EQ(aborted.committed, 0);
  EXPECT_EQ(aborted.errors[0], nullptr);
  EXPECT_EQ(aborted.values[0], os::Value(11));
  // The count was taken after the first commit, so one more put of any kind between the two
  // readings would show here.
  EXPECT_EQ(db.server->requestCount("p"), puts);

  // Without local events, a listener sees only the committed value.
  TransactionOutcome quiet;
  // The final false switches off local events; the increment takes the counter from 11 to 12.
  ref.runTransactionBlock(increment(), quiet.block(), false);
  ASSERT_TRUE(eventually([&] { return quiet.count() == 1; }));
  ASSERT_TRUE(eventually([&] { return seen->last() == os::Value(12); }));
  // A 13 anywhere in the listener's history would mean that the increment had been applied on top
  // of its own result.
  for (const auto& v : seen->copy()) EXPECT_NE(v, os::Value(13));

  // Child data edited through a child object shows at the top.
  TransactionOutcome nested;
  database->reference().child("tree").runTransactionBlock(
      [](FIRMutableData& data) {
        // Nothing exists at /tree yet, so the write has to create the level "a" on the way to "b",
        // and the parent object must read the result within the same run.
        data.childDataByAppendingPath("a/b").setValue("deep");
        EXPECT_EQ(data.value(), os::JSON::parse(R"({"a":{"b":"deep"}})"));
        // Two separately made child objects for one path compare equal by their data, not by
        // identity.
        EXPECT_TRUE(
            data.childDataByAppendingPath("a").isEqualToData(data.childDataByAppendingPath("a")));
        return FIRTransactionResult::successWithValue(data);
      },
      nested.block());
  ASSERT_TRUE(eventually([&] { return nested.count() == 1; }));
  EXPECT_EQ(db.server->data(kNamespace, "/tree/a/b"), os::Value("deep"));
}

TEST_F(DatabaseApiTest, TransactionGivesUpAfterTheRetryLimit) {
  auto database = open();
  auto repo = database->ensureRepo();
  // The flag is set on the worker queue, and sync returns only once that is done, so it is in
  // force before the transaction below is queued.
  FIRDatabaseQuery::sharedQueue()->sync([&] { repo->setHijackHash(true); });
  TransactionOutcome outcome;
  // Atomic because the block does not have to run on the thread that reads the count at the end.
  std::atomic<int> runs{0};
  database->reference().child("never").runTransactionBlock(
      [&runs](FIRMutableData& data) {
        runs++;
        data.setValue(1);
        return FIRTransactionResult::successWithValue(data);
      },
      outcome.block());
  ASSERT_TRUE(eventually([&] { return outcome.count() == 1; }));
  EXPECT_EQ(outcome.committed, 0);
  // The block itself reports success on each run, so an uncommitted end with an error can only
  // come from the client giving up.
  ASSERT_NE(outcome.errors[0], nullptr);
  EXPECT_NE(outcome.errors[0]->localizedDescription().find("maxretry"), std::string::npos)
      << outcome.errors[0]->localizedDescription();
  // The first run counts too: 25 runs in all, not one run plus 25 retries.
  EXPECT_EQ(runs.load(), 25);
  EXPECT_TRUE(db.server->data(kNamespace, "/never").isNull());
}

TEST_F(DatabaseApiTest, SetOverASentTransactionStillLetsTheServerCommitIt) {
  auto database = open();
  database->goOffline();
  // Offline, the transaction's put waits in the protocol client (sent as far
  // as the transaction is concerned); the set above it marks it for abort,
  // but the server accepts the put first, so it completes committed.
  TransactionOutcome outcome;
  database->reference().child("a/b").runTransactionBlock(increment(), outcome.block());
  // The set replaces all of /a, including the b that the transaction wrote. Since the put goes
  // first and the set second, the server ends with only {"c":1}, which the last check waits for.
  database->reference().child("a").setValue(os::Dictionary{{"c", 1}});
  database->goOnline();
  ASSERT_TRUE(eventually([&] { return outcome.count() == 1; }));
  EXPECT_EQ(outcome.committed, 1);
  EXPECT_EQ(outcome.errors[0], nullptr);
  ASSERT_TRUE(eventually(
      [&] { return db.server->data(kNamespace, "/a") == os::JSON::parse(R"({"c":1})"); }));
}

TEST_F(DatabaseApiTest, SetAbortsATransactionWaitingBehindAnother) {
  auto database = open();
  database->goOffline();
  // The transaction at /q/r waits for the one at /q (already sent); a set at
  // /q aborts it at once with the "set" error and reverts its local value.
  TransactionOutcome first, second;
  database->reference().child("q").runTransactionBlock(increment(), first.block());
  database->reference().child("q/r").runTransactionBlock(increment(), second.block());
  database->reference().child("q").setValue(os::Dictionary{{"s", 2}});
  // This wait ends while the client is still offline, so the abort must not depend on any answer
  // from the server. The first transaction can finish only after goOnline().
  ASSERT_TRUE(eventually([&] { return second.count() == 1; }, 0));
  EXPECT_EQ(second.committed, 0);
  ASSERT_NE(second.errors[0], nullptr);
  EXPECT_NE(second.errors[0]->localizedDescription().find("set"), std::string::npos)
      << second.errors[0]->localizedDescription();
  database->goOnline();
  ASSERT_TRUE(eventually([&] { return first.count() == 1; }));
  ASSERT_TRUE(eventually(
      [&] { return db.server->data(kNamespace, "/q") == os::JSON::parse(R"({"s":2})"); }));
}

// Three clients with 100 increments each must end at exactly 300: a lost update would leave the
// counter lower, and a put applied twice would leave it higher.
TEST_F(DatabaseApiTest, ContendedCounterEndsAtTheExactSum) {
  constexpr int kClients = 3;
  constexpr int kIncrements = 100;
  std::vector<std::shared_ptr<FIRDatabase>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(open());
  // All clients connect before the first transaction is queued, so that they compete from the
  // start instead of running one after another.
  for (auto& client : clients) ASSERT_TRUE(eventually([&] { return connected(client); }));
  TransactionOutcome outcome;
  auto runs = std::make_shared<std::atomic<int>>(0);
  FTransactionUpdateBlock counted = [runs](FIRMutableData& data) {
    runs->fetch_add(1);
    data.setValue(data.value().asInt64() + 1);
    return FIRTransactionResult::successWithValue(data);
  };
  // The loop goes round the clients and does not wait between transactions, so each client has a
  // long queue while the others change the same counter.
  for (int n = 0; n < kIncrements; ++n)
    for (auto& client : clients)
      client->reference().child("shared/counter").runTransactionBlock(counted, outcome.block());
  ASSERT_TRUE(eventually([&] { return outcome.count() == kClients * kIncrements; }));
  EXPECT_EQ(outcome.committed, kClients * kIncrements);
  for (const auto& e : outcome.errors) EXPECT_EQ(e, nullptr);
  EXPECT_EQ(db.server->data(kNamespace, "/shared/counter"), os::Value(kClients * kIncrements));
  // The clients got in each other's way: blocks ran again on newer values.
  EXPECT_GT(runs->load(), kClients * kIncrements);
}

TEST_F(DatabaseApiTest, OnDisconnectWritesRunWhenTheConnectionDrops) {
  db.server->setData(kNamespace, "/presence", os::JSON::parse(R"({"keep":"x"})"));
  auto leaver = open();
  auto watcher = open();
  auto seen = watch(watcher->reference().child("presence"));
  auto leaverView = watch(leaver->reference().child("presence"));

  // The drop must not come before the server has registered these writes, so the test waits for
  // their completions before going offline.
  Completion set, update, cancelSet, cancel;
  auto presence = leaver->reference().child("presence");
  presence.child("me").onDisconnectSetValue(
      os::Dictionary{{"state", "gone"}, {"at", FIRServerValue::timestamp()}}, set.block());
  presence.onDisconnectUpdateChildValues(os::Dictionary{{"count", 0}}, update.block());
  presence.child("temp").onDisconnectSetValue("bye", cancelSet.block());
  ASSERT_TRUE(eventually([&] { return set.isDone() && update.isDone() && cancelSet.isDone(); }));
  EXPECT_EQ(set.error, nullptr);
  EXPECT_EQ(update.error, nullptr);
  presence.child("temp").cancelDisconnectOperations(cancel.block());
  ASSERT_TRUE(eventually([&] { return cancel.isDone(); }));
  EXPECT_EQ(cancel.error, nullptr);
  // Registering and cancelling must leave the data untouched: the writes are held for the
  // disconnect.
  EXPECT_EQ(db.server->data(kNamespace, "/presence"), os::JSON::parse(R"({"keep":"x"})"));

  // Going offline drops the connection: the server runs the writes, the
  // other client sees them, and the leaver shows them locally at once.
  leaver->goOffline();
  ASSERT_TRUE(eventually([&] { return seen->last()["me"]["state"] == os::Value("gone"); }));
  const os::Value onServer = db.server->data(kNamespace, "/presence");
  EXPECT_EQ(onServer["count"], os::Value(0));
  EXPECT_TRUE(onServer["me"]["at"].isNumber());
  // The cancelled write must not run, while its siblings do. The keep value survives because the
  // update merges its children into /presence and does not replace it.
  EXPECT_TRUE(onServer["temp"].isNull());
  EXPECT_EQ(onServer["keep"], os::Value("x"));
  ASSERT_TRUE(
      eventually([&] { return leaverView->last()["me"]["state"] == os::Value("gone"); }, 0));
  // The leaver has no connection at this point, so the timestamp placeholder must have been turned
  // into a number locally.
  EXPECT_TRUE(leaverView->last()["me"]["at"].isNumber());
  EXPECT_TRUE(leaverView->last()["temp"].isNull());
}

TEST_F(DatabaseApiTest, EmptyOnDisconnectMergeCompletesWithoutSending) {
  auto database = open();
  // Being connected first gives the zero count below its meaning: offline, no request would have
  // gone out anyway.
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  Completion done;
  database->reference().child("x").onDisconnectUpdateChildValues(os::Dictionary{}, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  EXPECT_EQ(done.error, nullptr);
  EXPECT_EQ(db.server->requestCount("om"), 0u);
}

}  // namespace
