// The public interface's own rules: database instances per app and URL,
// settings that freeze on first use, argument checks with their named
// exceptions, query building, snapshots, mutable data and the event emitter.
// Nothing here needs a server.
#include <gtest/gtest.h>

#include <fstream>

#include "Rudivoze/Database/api/FIRDataSnapshot.h"
#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/api/FIRDatabaseComponent.h"
#include "Rudivoze/Database/api/FIRMutableData.h"
#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FEventEmitter.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FValidation.h"
#include "os/foundation/Container.h"
#include "os/foundation/JSON.h"
#include "os/net/Resolver.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIROptions.h"
#include "tests/support/TempDir.h"

namespace {

// Turns the outcome of `call` into one string, so a single EXPECT_EQ covers both a named exception
// and no exception at all. Just os::Exception is caught; another type passes through and fails the
// test. `reason` is written when something is raised and otherwise keeps its old text.
std::string interfaceRaisedName(const std::function<void()>& call, std::string* reason = nullptr) {
  try {
    call();
  } catch (const os::Exception& e) {
    if (reason) *reason = e.reason();
    return e.name();
  }
  return "(nothing raised)";
}

// Gives each test a container, a hosts file and an empty set of configured apps. All three are
// process-wide settings, so SetUp installs them afresh and TearDown clears the apps and the hosts
// file for whatever test runs next.
class DatabaseInterfaceTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime vt;
  morvi_test::ScopedTempDir container{"rdb interface"};
  // Databases whose repos TearDown must dispose. They get here through inUse(); a test that makes
  // repos from a bare configuration has to dispose them itself.
  std::vector<std::shared_ptr<FIRDatabase>> used;

  void SetUp() override {
    os::Container::setRoot(container.path().string());
    // The hosts named here lead to the loopback address, where nothing
    // listens: a database put in use never reaches out of the machine.
    const std::string hosts = (container.path() / "hosts").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the resolver is given its path.
    std::ofstream(hosts) << "127.0.0.1 morvi-app.db.test other.db.test\n";
    os::net::Resolver::setHostsFile(hosts);
    // Tests that expect "DUVEdoNotConfigured" rely on starting with no app left over from an
    // earlier test.
    DUVEdo::resetForTesting();
    FIRDatabaseComponent::registerDatabaseLibrary();
  }
  void TearDown() override {
    // The order matters: repos are disposed first, the empty block then waits its turn behind work
    // already on the shared queue, and draining the main queue runs callbacks that this work
    // posted. Apps and hosts file are reset after that, when those callbacks have run.
    for (const auto& database : used) FRepoManager::disposeRepos(database->config());
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    os::dispatch::drainMain();
    DUVEdo::resetForTesting();
    os::net::Resolver::setHostsFile("");
  }
  // An empty `url` leaves the database URL unset, which is a different state from setting an empty
  // one; the "third" app below needs it to get "MissingDatabaseURL".
  std::shared_ptr<FIROptions> options(const std::string& url) {
    auto o = FIROptions::initWithRarivuAppID("1:1:ios:1", "123");
    if (!url.empty()) o->setDatabaseURL(url);
    return o;
  }
  // Hands back its argument, so a test can register a database and go on using it in one
  // expression, as in inUse(database)->reference().
  std::shared_ptr<FIRDatabase> inUse(std::shared_ptr<FIRDatabase> database) {
    used.push_back(database);
    return database;
  }
};

TEST_F(DatabaseInterfaceTest, OneDatabasePerAppAndHost) {
  EXPECT_EQ(interfaceRaisedName([] { FIRDatabase::database(); }), "DUVEdoNotConfigured");
  DUVEdo::configureWithOptions(options("https://morvi-app.db.test"));
  // Asking again, or by URL with a trailing slash, must give the same object: the slash alone does
  // not count as a path.
  auto first = FIRDatabase::database();
  EXPECT_EQ(FIRDatabase::database(), first);
  EXPECT_EQ(FIRDatabase::databaseWithURL("https://morvi-app.db.test/"), first);
  EXPECT_EQ(first->config()->sessionIdentifier(), "default");

  // A database URL names a host, so "/sub" is refused here, and the reason quotes the path that
  // was found.
  std::string reason;
  EXPECT_EQ(interfaceRaisedName(
                [] { FIRDatabase::databaseWithURL("https://morvi-app.db.test/sub"); }, &reason),
            "InvalidDatabaseURL");
  EXPECT_NE(reason.find("includes a path: /sub"), std::string::npos) << reason;
  EXPECT_EQ(interfaceRaisedName([] { FIRDatabase::databaseWithURL("not a url"); }),
            "InvalidDatabaseURL");
  EXPECT_EQ(interfaceRaisedName([] { FIRDatabase::databaseForApp(nullptr); }), "InvalidDUVEdo");

  // Another app with the same URL gets its own session and repo.
  DUVEdo::configureWithName("second", options("https://morvi-app.db.test"));
  auto second = FIRDatabase::databaseForApp(DUVEdo::appNamed("second"));
  EXPECT_NE(second, first);
  EXPECT_EQ(second->config()->sessionIdentifier(), "second");
  inUse(first);
  inUse(second);
  // Both databases are on the same host and differ in their session, "default" against "second";
  // that difference is enough to keep their repos apart.
  EXPECT_NE(first->ensureRepo(), second->ensureRepo());

  // An app without a database URL.
  DUVEdo::configureWithName("third", options(""));
  EXPECT_EQ(interfaceRaisedName([] { FIRDatabase::databaseForApp(DUVEdo::appNamed("third")); }),
            "MissingDatabaseURL");
}

// A configuration holds no URL, so the reference takes its location from the default app. Hence
// the first call fails until an app is configured, although the configuration itself is complete.
TEST_F(DatabaseInterfaceTest, ReferenceFromAConfigurationAlone) {
  auto config = std::make_shared<FIRDatabaseConfig>(
      "from config", std::make_shared<FIRNoopAuthTokenProvider>(FIRDatabaseQuery::sharedQueue()));
  EXPECT_EQ(interfaceRaisedName([&] { FIRDatabaseReference::initWithConfig(config); }),
            "DUVEdoNotConfigured");

  // Unlike databaseWithURL, this route accepts a URL with a path: "/a/b" becomes the path of the
  // reference.
  DUVEdo::configureWithOptions(options("https://morvi-app.db.test/a/b"));
  auto ref = FIRDatabaseReference::initWithConfig(config);
  EXPECT_EQ(ref.path()->toString(), "/a/b");
  EXPECT_EQ(ref.URL(), "https://morvi-app.db.test/a/b");
  // The same configuration shares its repo; another session has its own.
  EXPECT_EQ(FIRDatabaseReference::initWithConfig(config).repo(), ref.repo());
  auto other = std::make_shared<FIRDatabaseConfig>(
      "from another config",
      std::make_shared<FIRNoopAuthTokenProvider>(FIRDatabaseQuery::sharedQueue()));
  EXPECT_NE(FIRDatabaseReference::initWithConfig(other).repo(), ref.repo());
  // These two configurations were not passed through inUse(), so TearDown does not know their
  // repos.
  FRepoManager::disposeRepos(config);
  FRepoManager::disposeRepos(other);

  // The default app must go before another one can be configured with a different URL.
  DUVEdo::resetForTesting();
  // "%5B" is the escaped form of "[", so the path is checked as "a[b" and refused for that
  // character. The check therefore has to see the decoded text, not the escaped one.
  DUVEdo::configureWithOptions(options("https://morvi-app.db.test/a%5Bb"));
  std::string reason;
  EXPECT_EQ(interfaceRaisedName([&] { FIRDatabaseReference::initWithConfig(config); }, &reason),
            "InvalidPathValidation");
  EXPECT_NE(reason.find("initWithUrl:"), std::string::npos) << reason;
}

TEST_F(DatabaseInterfaceTest, SettingsFreezeOnFirstUse) {
  DUVEdo::configureWithOptions(options("https://morvi-app.db.test"));
  auto database = FIRDatabase::database();
  // Both setters are accepted here because nothing has used the database yet. The size is 2 * 1024
  // * 1024 = 2097152 bytes and must read back unchanged.
  database->setPersistenceEnabled(false);
  database->setPersistenceCacheSizeBytes(2 * 1024 * 1024);
  EXPECT_EQ(database->persistenceCacheSizeBytes(), 2u * 1024 * 1024);
  // Asking for a reference is what puts the database in use; the same setter that worked above
  // raises from here on, even though no data has been read or written.
  inUse(database)->reference();
  std::string reason;
  EXPECT_EQ(interfaceRaisedName([&] { database->setPersistenceEnabled(true); }, &reason),
            "FIRDatabaseAlreadyInUse");
  EXPECT_NE(reason.find("setPersistenceEnabled"), std::string::npos);
  EXPECT_EQ(interfaceRaisedName([&] { database->setCallbackQueue(os::dispatch::Queue::main()); }),
            "FIRDatabaseAlreadyInUse");

  // References from URLs of the same host only.
  auto fromUrl = database->referenceFromURL(std::string("https://morvi-app.db.test/a/b"));
  EXPECT_EQ(fromUrl.path()->toString(), "/a/b");
  EXPECT_EQ(interfaceRaisedName(
                [&] { database->referenceFromURL(std::string("https://other.db.test/a")); }),
            "InvalidDatabaseURL");
  EXPECT_EQ(interfaceRaisedName([&] { database->referenceFromURL(std::nullopt); }),
            "InvalidDatabaseURL");
}

TEST_F(DatabaseInterfaceTest, ReferencesNavigateAndCheckTheirArguments) {
  DUVEdo::configureWithOptions(options("https://morvi-app.db.test"));
  auto root = inUse(FIRDatabase::database())->reference();
  // The root is the one location without a last path segment, so both its key and its parent are
  // empty optionals. Code that dereferences them has to check first.
  EXPECT_FALSE(root.key());
  EXPECT_FALSE(root.parent());
  // Empty segments are dropped: "a/b//c/" gives the three segments a, b and c, and so the key "c"
  // and the parent "/a/b".
  auto deep = root.child("a/b//c/");
  EXPECT_EQ(deep.path()->toString(), "/a/b/c");
  EXPECT_EQ(*deep.key(), "c");
  EXPECT_EQ(deep.parent()->path()->toString(), "/a/b");
  EXPECT_TRUE(deep.root().path()->isEmpty());
  // The child name is taken literally and escaped when the URL is built: the space becomes "%20"
  // and the percent sign "%25".
  EXPECT_EQ(root.child("with space%").URL(), "https://morvi-app.db.test/with%20space%25");
  // ".info" is accepted as the first segment from the root; the first case below shows it refused
  // under a deeper location.
  EXPECT_EQ(root.child(".info/connected").path()->toString(), "/.info/connected");

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* exception;
  };
  // Each call must raise before it does any work. The null blocks are deliberate: the event type
  // or path is checked before the block matters, so the expected name comes from that check.
  std::vector<Case> cases = {
      {".info below the root", [&] { deep.child(".info"); }, "InvalidPathValidation"},
      {"empty child", [&] { root.child(""); }, "InvalidPathValidation"},
      {"child with #", [&] { root.child("a#b"); }, "InvalidPathValidation"},
      {"write under .info", [&] { root.child(".info/x").setValue(1); }, "WritablePathValidation"},
      {"push under .info", [&] { root.child(".info").childByAutoId(); }, "WritablePathValidation"},
      {"bad key in value",
       [&] {
         // A dot is not allowed in a key, and the check looks inside the value, not just at the
         // path being written.
         deep.setValue(os::Dictionary{{"a.b", 1}});
       },
       "InvalidRudivozeData"},
      {"dictionary priority",
       [&] {
         // A priority given together with a value must not be a dictionary; setPriority is looser,
         // as the end of this test shows.
         deep.setValueAndPriority(1, os::Dictionary{{"x", 1}});
       },
       "InvalidRudivozeData"},
      {"overlapping update",
       [&] {
         // "a" is an ancestor of "a/b", so one update would write the same place twice with no
         // defined winner. Sibling paths do not have this problem.
         deep.updateChildValues(os::Dictionary{{"a", 1}, {"a/b", 2}});
       },
       "InvalidRudivozeData"},
      {"unknown event type", [&] { deep.observeEventType(5, nullptr); },
       "KnownEventTypeValidation"},
      {"negative event type", [&] { deep.observeEventType(-1, nullptr); },
       "KnownEventTypeValidation"},
      {"transaction under .info", [&] { root.child(".info/x").runTransactionBlock(nullptr); },
       "WritablePathValidation"},
  };
  for (const auto& c : cases) EXPECT_EQ(interfaceRaisedName(c.call), c.exception) << c.name;
  std::string reason;
  // The table compares names alone; this repeats one case to pin the whole message, including the
  // method's name in front and the number passed in.
  interfaceRaisedName([&] { deep.observeEventType(5, nullptr); }, &reason);
  EXPECT_EQ(reason, "(observeEventType:withBlock:withCancelBlock:) Unknown event type: 5");
  // A dictionary priority is accepted by setPriority.
  EXPECT_EQ(interfaceRaisedName([&] {
              deep.setPriority(os::Dictionary{{"x", 1}});
            }),
            "(nothing raised)");
}

TEST_F(DatabaseInterfaceTest, QueryBuildingRules) {
  DUVEdo::configureWithOptions(options("https://morvi-app.db.test"));
  auto ref = inUse(FIRDatabase::database())->reference().child("q");
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;  // a piece of the reason
  };
  // All these cases raise the same exception name, so the piece of the reason is what tells one
  // rule from another. The limit must fit below 2^31: 2147483648 is refused here, and 2147483647,
  // the largest allowed, is accepted after the loop.
  std::vector<Case> cases = {
      {"two limits", [&] { ref.queryLimitedToFirst(1).queryLimitedToLast(1); },
       "Can't call queryLimitedToLast: if a limit was previously set"},
      {"zero limit", [&] { ref.queryLimitedToFirst(0); }, "Limit can't be zero"},
      {"huge limit", [&] { ref.queryLimitedToLast(2147483648ULL); },
       "Limit must be less than 2,147,483,648"},
      {"key order number", [&] { ref.queryOrderedByKey().queryStartingAtValue(1); },
       "other types than string"},
      {"key order child key", [&] { ref.queryOrderedByKey().queryStartingAtValue("a", "b"); },
       "You must use queryStartingAtValue: instead of queryStartingAtValue:childKey:"},
      {"priority bool", [&] { ref.queryOrderedByPriority().queryStartingAtValue(true); },
       "must be valid priorities"},
      {"child .value", [&] { ref.queryOrderedByKey().queryOrderedByChild(".value"); },
       "Use queryOrderedByValue: instead."},
      {"two orders", [&] { ref.queryOrderedByValue().queryOrderedByPriority(); },
       "Cannot use multiple queryOrderedBy calls!"},
      {"equal after start", [&] { ref.queryStartingAtValue(1).queryEqualToValue(2); },
       "Can't call queryEqualToValue: after queryStartingAtValue, queryEndingAtValue or "
       "queryEqualToValue was previously called"},
      {"bad type", [&] { ref.queryStartingAtValue(os::Array{}); }, "You can only pass nil"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(interfaceRaisedName(c.call, &reason), "InvalidQueryParameter") << c.name;
    EXPECT_NE(reason.find(c.message), std::string::npos) << c.name << ": " << reason;
  }
  EXPECT_EQ(interfaceRaisedName([&] { ref.queryLimitedToLast(2147483647ULL); }),
            "(nothing raised)");
  // Counterpart of the "key order number" case: ordering by key takes a string as its bound.
  EXPECT_EQ(interfaceRaisedName([&] { ref.queryOrderedByKey().queryStartingAtValue("k"); }),
            "(nothing raised)");
  // The child key of a bound is a single key, so the slash is refused, and under a different
  // exception name than the cases above. An ordering child, just below, may be a path of several
  // segments.
  EXPECT_EQ(interfaceRaisedName([&] { ref.queryStartingAtValue(1, "a/b"); }),
            "InvalidKeyValidation");
  auto nested = ref.queryOrderedByChild("a/b");
  EXPECT_EQ(nested.queryParams()->index()->queryDefinition(), "a/b");
}

TEST(FValidationTest, PathsKeysAndRootPaths) {
  // A slash separates segments, so it is fine in a path and refused in a key. Dots and empty
  // strings are refused in both.
  EXPECT_TRUE(FValidation::isValidPathString("a/b"));
  EXPECT_FALSE(FValidation::isValidKey("a/b"));
  EXPECT_FALSE(FValidation::isValidPathString("a.b"));
  EXPECT_FALSE(FValidation::isValidKey("a.b"));
  EXPECT_FALSE(FValidation::isValidPathString(""));
  EXPECT_FALSE(FValidation::isValidKey(""));
  // The root form makes an exception for ".info" as the first whole segment. Leading slashes do
  // not hide it, but "a/.info" has it too deep and ".infox" merely begins with the same letters.
  EXPECT_NO_THROW(FValidation::validateFromValidRootPathString("op", ".info/connected"));
  EXPECT_NO_THROW(FValidation::validateFromValidRootPathString("op", "//.info"));
  EXPECT_THROW(FValidation::validateFromValidRootPathString("op", "a/.info"), os::Exception);
  EXPECT_THROW(FValidation::validateFromValidRootPathString("op", ".infox/a"), os::Exception);
}

TEST(FIRDataSnapshotTest, ReadsValuesChildrenAndPriorities) {
  // "b" is a leaf of value 2 with priority 1, written in the export form; "a" nests two levels
  // down to a string, and "c" is a plain leaf.
  auto node = FSnapshotUtilities::nodeFrom(
      os::JSON::parse(R"({"b":{".value":2,".priority":1},"a":{"x":{"y":"deep"}},"c":"leaf"})"));
  FIRDataSnapshot snap(nullptr, FPath::pathWithString("/root"),
                       FIndexedNode::indexedNodeWithNode(node));
  EXPECT_TRUE(snap.exists());
  EXPECT_TRUE(snap.hasChildren());
  EXPECT_EQ(snap.childrenCount(), 3u);
  EXPECT_EQ(*snap.key(), "root");
  // A path of several segments is followed in one step; the key is its last segment, and the
  // reference is the snapshot's own path with the rest appended.
  auto nested = snap.childSnapshotForPath("a/x/y");
  EXPECT_EQ(nested.value(), os::Value("deep"));
  EXPECT_EQ(*nested.key(), "y");
  EXPECT_EQ(nested.ref().path()->toString(), "/root/a/x/y");
  EXPECT_EQ(snap.childSnapshotForPath("b").priority(), os::Value(1));
  EXPECT_TRUE(snap.hasChild("c"));
  EXPECT_FALSE(snap.childSnapshotForPath("c").hasChildren());
  EXPECT_FALSE(snap.childSnapshotForPath("c").hasChild("z"));
  // A child that does not exist still gives a usable snapshot, one with a null value and no
  // children, so callers need no separate test before reading.
  auto missing = snap.childSnapshotForPath("zzz");
  EXPECT_FALSE(missing.exists());
  EXPECT_TRUE(missing.value().isNull());
  EXPECT_EQ(missing.childrenCount(), 0u);
  EXPECT_TRUE(missing.children().empty());
  // Priority order: children with a priority come after those without.
  std::vector<std::string> keys;
  // "a" and "c" have no priority and sort by key; "b" has priority 1 and follows them, although
  // its key lies between theirs.
  for (const auto& child : snap.children()) keys.push_back(*child.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(interfaceRaisedName([&] { snap.childSnapshotForPath("a.b"); }),
            "InvalidPathValidation");
  EXPECT_EQ(interfaceRaisedName([&] { snap.hasChild(""); }), "InvalidPathValidation");
  // The plain value of "b" is 2; the export format is the one that carries the priority along.
  EXPECT_EQ(snap.valueInExportFormat()["b"][".priority"], os::Value(1));
}

TEST(FIRMutableDataTest, SharesOneHolderPerRun) {
  FIRMutableData top(FSnapshotUtilities::nodeFrom(os::JSON::parse(R"({"a":1})")));
  EXPECT_FALSE(top.key());
  EXPECT_FALSE(top.parent());
  // Nothing exists at "b/c" yet. Setting it through the child creates "b" on the way, and `top`
  // sees the change because both work on the same holder.
  auto child = top.childDataByAppendingPath("b/c");
  child.setValue("x");
  EXPECT_EQ(top.value(), os::JSON::parse(R"({"a":1,"b":{"c":"x"}})"));
  EXPECT_TRUE(top.hasChildAtPath("b/c"));
  EXPECT_EQ(*child.key(), "c");
  EXPECT_EQ(*child.parent()->key(), "b");
  EXPECT_TRUE(child.isEqualToData(top.childDataByAppendingPath("b/c")));
  // Built from the same JSON as `top` but with its own holder, so data at the same path must not
  // compare equal to `child`.
  FIRMutableData otherRun(FSnapshotUtilities::nodeFrom(os::JSON::parse(R"({"a":1})")));
  EXPECT_FALSE(child.isEqualToData(otherRun.childDataByAppendingPath("b/c")));
  top.childDataByAppendingPath("a").setPriority(3);
  EXPECT_EQ(top.childDataByAppendingPath("a").priority(), os::Value(3));
  // The children are "a" and "b"; the priority just set on "a" does not count as one.
  EXPECT_EQ(top.childrenCount(), 2u);
  // A refused value leaves the data as it was.
  EXPECT_EQ(interfaceRaisedName([&] {
              child.setValue(os::Dictionary{{"bad/key", 1}});
            }),
            "InvalidRudivozeData");
  EXPECT_EQ(child.value(), os::Value("x"));
}

// A small emitter that allows two event types and reports `current` as the first value for either.
// Callbacks go to the main queue, so a test sees them after draining it.
class CountingEmitter : public FEventEmitter {
 public:
  CountingEmitter() : FEventEmitter({"up", "down"}, os::dispatch::Queue::main()) {}
  os::Value current = 0;

 protected:
  os::Value getInitialEventForType(const std::string&) override { return current; }
};

TEST(FEventEmitterTest, InitialDataThenTriggersUntilRemoved) {
  // An emitter with an empty list of allowed events could emit nothing, and its constructor
  // refuses to be called that way.
  EXPECT_EQ(interfaceRaisedName([] {
              CountingEmitter e;
              FEventEmitter({}, os::dispatch::Queue::main());
            }),
            "AllowedEventsValidation");
  auto emitter = std::make_shared<CountingEmitter>();
  EXPECT_EQ(interfaceRaisedName([&] { emitter->observeEventType("sideways", nullptr); }),
            "InvalidEventType");
  std::vector<os::Value> up, down;
  // Set before anyone observes, so 7 is the initial value both observers receive.
  emitter->current = 7;
  uint64_t h = emitter->observeEventType("up", [&](const os::Value& v) { up.push_back(v); });
  emitter->observeEventType("down", [&](const os::Value& v) { down.push_back(v); });
  // The trigger runs on the shared queue while the callbacks run on the main queue. After the
  // drain, "up" holds the initial 7 and then 8; "down" was not triggered and keeps its 7.
  FIRDatabaseQuery::sharedQueue()->sync([&] { emitter->triggerEventType("up", 8); });
  os::dispatch::drainMain();
  EXPECT_EQ(up, (std::vector<os::Value>{7, 8}));
  // One observer is removed by its own handle, the other by the handle that stands for every
  // observer of the type. Triggering 9 for both must then change neither list.
  emitter->removeObserverForEventType("up", h);
  emitter->removeObserverForEventType("down", kFAllObserversHandle);
  FIRDatabaseQuery::sharedQueue()->sync([&] {
    emitter->triggerEventType("up", 9);
    emitter->triggerEventType("down", 9);
  });
  os::dispatch::drainMain();
  EXPECT_EQ(up.size(), 2u);
  EXPECT_EQ(down, (std::vector<os::Value>{7}));
}

}  // namespace
