// The announcement feed: the record read from the database root, the first
// value left out, later changes published; against the loopback database
// server over TLS.
#include <gtest/gtest.h>

#include <chrono>

#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/api/FIRDatabaseComponent.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "app/core/RudivozeManger.h"
#include "os/foundation/Container.h"
#include "os/foundation/JSON.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIROptions.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"
#include "tests/support/TempDir.h"

namespace app {
namespace {

os::Value feedJson(const std::string& text) {
  return os::JSON::parse(text);
}

// These cases call the static parser directly with a root value, so they need neither a server nor
// a configured app.
TEST(RudivozeMangerRecordTest, ReadsTheNotificationRecord) {
  struct Case {
    const char* name;
    const char* root;
    NotificationRecord expected;
  };
  // The initialiser is positional: image, url, text, mark, appstore. The input also carries an
  // "extra" key, which the parser must pass over without emptying the record.
  NotificationRecord full{"https://img.example/a.png", "https://example.org", "Hello", true,
                          "https://store.example/app"};
  // Expected for the mark "True": only the exact string "true" sets the mark, but a string in
  // another case does no harm to the other fields.
  NotificationRecord textOnly;
  textOnly.text = "Hi";
  std::vector<Case> cases = {
      {"full record",
       R"({"Messages":{"Notification":{"image":"https://img.example/a.png","url":"https://example.org",)"
       R"("text":"Hello","notificationMark":"true","appstore":"https://store.example/app","extra":"x"}}})",
       full},
      {"capitalised mark",
       R"({"Messages":{"Notification":{"text":"Hi","notificationMark":"True"}}})", textOnly},
      {"boolean mark empties",
       R"({"Messages":{"Notification":{"text":"Hi","notificationMark":true}}})",
       NotificationRecord{}},
      {"numeric url empties", R"({"Messages":{"Notification":{"text":"Hi","url":3}}})",
       NotificationRecord{}},
      {"no messages", R"({"Other":1})", NotificationRecord{}},
      {"not an object", R"("text")", NotificationRecord{}},
  };
  // A field of the wrong type costs the whole record. With text "Hi" and url 3 the valid text is
  // dropped too, and the result equals a default record.
  for (const auto& c : cases)
    EXPECT_EQ(RudivozeManger::recordFromRootValue(feedJson(c.root)), c.expected) << c.name;
}

class RudivozeMangerTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime vt;
  morvi_test::ScopedTempDir container{"feed test"};
  morvi_test::LoopbackDatabase db;

  // The order matters: the server has to run before its certificate file and host are read, and
  // the transport options must be set before the first connection, or the TLS handshake would not
  // accept the test's own certificate authority.
  void SetUp() override {
    os::Container::setRoot(container.path().string());
    db.start();
    FWebSocketTransportOptions transport;
    transport.extraCAFile = db.ca->certificateFile();
    FWebSocketTransportOptions::setCurrent(transport);
    DUVEdo::resetForTesting();
    FIRDatabaseComponent::registerDatabaseLibrary();
    auto options = FIROptions::initWithRarivuAppID("1:1:ios:1", "123");
    options->setDatabaseURL("https://" + db.host());
    DUVEdo::configureWithOptions(options);
    // Drops a manager made earlier, so that the next shared() call builds one on the app
    // configured just above.
    RudivozeManger::resetShared();
  }
  // Takes things down from the user to the base: the manager, then the repos, then the app. The
  // repos are found through the default database, so they must go while the app is still
  // configured.
  void TearDown() override {
    RudivozeManger::resetShared();
    FRepoManager::disposeRepos(FIRDatabase::database()->config());
    // The empty block waits behind work already on the database queue; draining the main queue
    // afterwards runs what that work posted there.
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    os::dispatch::drainMain();
    DUVEdo::resetForTesting();
    FWebSocketTransportOptions::setCurrent({});
  }
  // Waits on real I/O for at most 30 s. The virtual clock moves only as far
  // as real time has gone, so the connection's connect limit never falls
  // due before a slow machine could have connected.
  bool eventually(const std::function<bool()>& done) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto last = Clock::now();
    while (Clock::now() < deadline) {
      if (os::dispatch::waitUntil(done, 0.05)) return true;
      const auto now = Clock::now();
      // Advances by the measured time, not the nominal slice: a pass that took 0.07 s moves the
      // virtual clock by 0.07 s.
      vt.advance(std::chrono::duration<double>(now - last).count());
      last = now;
    }
    // A last look, since the final advance may have run the timer that makes the condition true.
    return done();
  }
};

TEST_F(RudivozeMangerTest, PublishesChangesAfterTheFirstValue) {
  // Stored before the manager exists, so this is the first value it reads. Its text differs from
  // the empty record, so publishing it by mistake would show.
  db.server->setData(morvi_test::kNamespace, "/Messages/Notification",
                     feedJson(R"({"text":"Old","notificationMark":"true"})"));
  auto manager = RudivozeManger::shared();
  std::vector<NotificationRecord> seen;
  // Declared after the vector, so it is destroyed first and the subscription ends before the
  // vector it writes to.
  os::rx::DisposeBag bag;
  manager->rudivozeNotificationSubject
      .subscribe([&seen](const NotificationRecord& r) { seen.push_back(r); })
      .disposed(bag);
  ASSERT_EQ(seen.size(), 1u);  // the initial record, at once

  // The first value (the stored record) is not published.
  ASSERT_TRUE(eventually([&] { return !manager->firstCall; }));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.back(), NotificationRecord{});

  // An operator publishes a new announcement: the feed follows.
  auto operatorDb = FIRDatabase::database();
  operatorDb->reference()
      .child("Messages/Notification")
      .setValue(feedJson(
          R"({"text":"Stay safe","image":"https://img.example/b.png","url":"https://example.org/n",)"
          R"("notificationMark":"true"})"));
  // The size is tested before back() is used for the new text, and waiting for the text keeps the
  // checks below off an earlier record.
  ASSERT_TRUE(eventually([&] { return seen.size() >= 2 && seen.back().text == "Stay safe"; }));
  EXPECT_TRUE(seen.back().notificationMark);
  EXPECT_EQ(seen.back().image, std::optional<std::string>("https://img.example/b.png"));
  EXPECT_EQ(seen.back().url, std::optional<std::string>("https://example.org/n"));
  EXPECT_FALSE(seen.back().appstore);

  // A change elsewhere in the tree publishes the same record again.
  const size_t before = seen.size();
  // The manager listens at the root, so a sibling key also delivers a value. Unchanged records are
  // not filtered out, and subscribers must bear repeats.
  operatorDb->reference().child("Other").setValue(1);
  ASSERT_TRUE(eventually([&] { return seen.size() > before; }));
  EXPECT_EQ(seen.back().text, std::optional<std::string>("Stay safe"));
}

// Runs without the fixture: with no app configured, shared() still returns a usable object whose
// subject holds the default record.
TEST(RudivozeMangerWithoutCoreTest, StaysEmptyWithoutAConfiguredDatabase) {
  DUVEdo::resetForTesting();
  RudivozeManger::resetShared();
  auto manager = RudivozeManger::shared();
  EXPECT_FALSE(manager->ref);
  EXPECT_EQ(manager->rudivozeNotificationSubject.value(), NotificationRecord{});
  // Otherwise a later test could be handed this manager, which has no database reference.
  RudivozeManger::resetShared();
}

}  // namespace
}  // namespace app
