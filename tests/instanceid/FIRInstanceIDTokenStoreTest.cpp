/*
 * Tests the layers that keep tokens: the token store with its archived records, the caching
 * keychain wrapper beneath it, and the token manager that decides which stored tokens to drop. It
 * also covers two small helpers, the combined handler and the form and redaction utilities. A
 * recurring step is to write through one store or keychain object and read through a newly made
 * one, since the new one has an empty cache and must go to the keychain. Saves and removals finish
 * asynchronously, so tests wait for the handler or call settle() before they read back.
 */
#include <atomic>
#include <set>
#include <thread>

#include "instanceid/FIRInstanceIDAuthKeychain.h"
#include "instanceid/FIRInstanceIDCombinedHandler.h"
#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDTokenManager.h"
#include "instanceid/FIRInstanceIDTokenStore.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/KeyedArchiver.h"
#include "platform/core/FIROptions.h"
#include "tests/instanceid/InstanceIDTestSupport.h"
#include "tests/support/FailingReads.h"
#include "tests/support/PercentEncodingTable.h"

namespace iid_test {
namespace {

class TokenStoreTest : public InstanceIDTest {
 protected:
  void SetUp() override {
    InstanceIDTest::SetUp();
    store_ = FIRInstanceIDTokenStore::defaultStore();
    ASSERT_TRUE(store_);
  }
  // The entity is fixed to "sender", so two infos with the same scope name the same record.
  // Version "1.2" and the current app ID match the test app, which keeps these records from being
  // stale on those grounds.
  FIRInstanceIDTokenInfoPtr info(const std::string& scope, const std::string& token) {
    return std::make_shared<FIRInstanceIDTokenInfo>("sender", scope, token, std::string("1.2"),
                                                    FIRInstanceIDRudivozeAppID());
  }
  // Blocks until the save is reported. The ASSERT in here leaves this helper and not the calling
  // test, so after a timeout the test goes on with a recorded failure.
  void save(const FIRInstanceIDTokenInfoPtr& i) {
    bool done = false;
    store_->saveTokenInfo(i, [&](os::ErrorPtr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
  }
  std::shared_ptr<FIRInstanceIDTokenStore> store_;
};

// A keychain whose store cannot be read for now is not one without a token:
// the read answers the keychain's error, a new token is not saved over the
// stored one, and a fresh store (a new launch) reads the stored token.
TEST_F(TokenStoreTest, AStoredTokenThatCannotBeReadForNowIsAnErrorAndNeverWrittenOver) {
  MORVI_UNDER_FAILING_READS();
  for (const morvi_test::TransientReadFault& c : morvi_test::kTransientReadFaults) {
    SCOPED_TRACE(morvi_test::describeFault(c));
    // Stored again in each round, so every fault starts from the same record.
    save(info("*", "kept"));
    auto launch = FIRInstanceIDTokenStore::defaultStore();  // no cache
    {
      // Reads fail until the end of this block; the fresh store after it sees a working keychain
      // again.
      morvi_test::ScopedFailingReads failing({"keychain.sealed", c.calls, c.error});
      os::ErrorPtr error;
      // A null info together with an error means "could not read". A token that isn't there gives
      // null as well, so the error is what tells the two apart.
      EXPECT_FALSE(launch->tokenInfoWithAuthorizedEntity("sender", "*", &error));
      EXPECT_TRUE(error);
      std::atomic<bool> done{false};
      os::ErrorPtr saveError;
      launch->saveTokenInfo(info("*", "fresh"), [&](os::ErrorPtr e) {
        saveError = e;
        done = true;
      });
      ASSERT_TRUE(waitFor([&] { return done.load(); }));
      // The save has to fail too. If it took the failed read for an empty store, "fresh" would
      // replace the token that is still there.
      EXPECT_TRUE(saveError);
      // Confirms that the injected fault was hit, so the errors above didn't come from somewhere
      // else.
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    auto next = FIRInstanceIDTokenStore::defaultStore();
    os::ErrorPtr error;
    auto read = next->tokenInfoWithAuthorizedEntity("sender", "*", &error);
    EXPECT_FALSE(error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->token(), "kept");
  }
}

TEST_F(TokenStoreTest, SavedInfosRoundTripAndTheLaterSaveWins) {
  auto a = info("*", "first");
  a->setAPNSInfo(std::make_shared<FIRInstanceIDAPNSInfo>(os::Data{1, 2}, true));
  save(a);
  save(info("*", "second"));
  save(info("other", "third"));
  // A new store (no cache) reads the keychain.
  auto fresh = FIRInstanceIDTokenStore::defaultStore();
  ASSERT_TRUE(fresh);
  auto read = fresh->tokenInfoWithAuthorizedEntity("sender", "*");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token(), "second");
  // The first save had APNs info and the second had none: a later save replaces the whole record
  // and doesn't merge fields.
  EXPECT_FALSE(read->APNSInfo());
  // The test never sets a cache time on these infos; saving them stamps it.
  ASSERT_TRUE(read->cacheTime());
  auto all = fresh->cachedTokenInfos();
  // Three saves leave two records, because the two for scope "*" share one entry.
  EXPECT_EQ(all.size(), 2u);

  // The archive inside the keychain item is a keyed archive python can read.
  ASSERT_TRUE(fresh->keychain());
  // A record's keychain service is the entity and scope joined by a colon, here "sender:other",
  // and its account is the app's bundle identifier.
  auto item = fresh->keychain()->dataForService("sender:other", "com.example.morvi");
  ASSERT_TRUE(item);
  std::string archive(item->begin(), item->end());
  auto judged = morvi_test::runPython(
      "import plistlib,sys\na=plistlib.loads(sys.stdin.buffer.read())\no=a['$objects']\n"
      "r=o[a['$top']['root']['CF$UID']]\n"
      "print(o[r['token']['CF$UID']], o[r['scope']['CF$UID']], o[r['app_version']['CF$UID']])\n",
      {}, archive);
  EXPECT_EQ(judged.output, "third other 1.2\n");

  bool removed = false;
  fresh->removeAllTokensWithHandler([&](os::ErrorPtr e) { removed = !e; });
  ASSERT_TRUE(waitFor([&] { return removed; }));
  // Read through a new store, so an emptied cache can't hide records that are still in the
  // keychain.
  auto afterRemoval = FIRInstanceIDTokenStore::defaultStore();
  ASSERT_TRUE(afterRemoval);
  EXPECT_TRUE(afterRemoval->cachedTokenInfos().empty());
}

TEST_F(TokenStoreTest, DamagedOrMistypedRecordsCountAsAbsent) {
  save(info("good", "ok"));
  auto keychain = store_->keychain();
  ASSERT_TRUE(keychain);
  // Writes raw bytes straight to the keychain under a record's service name, past the store, which
  // would only write well-formed archives.
  auto write = [&](const std::string& service, const os::Data& data) {
    bool done = false;
    keychain->setData(data, service, "", "com.example.morvi", [&](os::ErrorPtr) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
  };
  // "token" not a string; a truncated archive; plain garbage.
  write("sender:badtype",
        os::KeyedArchiver::archivedData({"FIRInstanceIDTokenInfo",
                                         {{"authorized_entity", os::Value("sender")},
                                          {"scope", os::Value("badtype")},
                                          {"token", os::Value(5)}}}));
  os::Data good = info("x", "y")->archivedData();
  // Half of a valid archive: it begins correctly and breaks off, unlike the plain garbage below.
  write("sender:truncated", os::Data(good.begin(), good.begin() + good.size() / 2));
  write("sender:garbage", bytes("garbage"));
  auto fresh = FIRInstanceIDTokenStore::defaultStore();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->tokenInfoWithAuthorizedEntity("sender", "badtype"));
  EXPECT_FALSE(fresh->tokenInfoWithAuthorizedEntity("sender", "truncated"));
  auto all = fresh->cachedTokenInfos();
  // The listing skips the three damaged records and still returns the good one, so one bad entry
  // doesn't cost the others.
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0]);
  EXPECT_EQ(all[0]->token(), "ok");
  // A lower bound, because the single lookups and the listing may each report the same damaged
  // record.
  EXPECT_GE(messagesWithCode("I-IID015015").size(), 3u);

  // A record without "app_version" decodes but is never fresh.
  auto noVersion = std::make_shared<FIRInstanceIDTokenInfo>("s", "*", "t", std::nullopt,
                                                            FIRInstanceIDRudivozeAppID());
  // The record is brand new, so age can't be the reason when isFresh() turns it down.
  noVersion->setCacheTime(os::Date::now());
  auto back = FIRInstanceIDTokenInfo::fromArchivedData(noVersion->archivedData());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->isFresh());
  // Damaged "apns_info" bytes keep the record, without APNs info.
  auto withBadAPNS =
      os::KeyedArchiver::archivedData({"FIRInstanceIDTokenInfo",
                                       {{"authorized_entity", os::Value("s")},
                                        {"scope", os::Value("*")},
                                        {"token", os::Value("t")},
                                        {"apns_info", os::Value(bytes("not an archive"))}}});
  auto kept = FIRInstanceIDTokenInfo::fromArchivedData(withBadAPNS);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->APNSInfo());
}

TEST_F(TokenStoreTest, FreshnessRules) {
  os::dispatch::VirtualTime clock(1700000000.0);
  os::UserDefaults::standard()->setObject(os::Value("en"), kFIRInstanceIDUserDefaultsKeyLocale);
  auto t = info("*", "tok");
  // One hour short of seven days, 601,200 seconds, is still fresh; exactly 604,800 seconds is not.
  t->setCacheTime(os::Date{1700000000.0 - (7 * 86400 - 3600)});
  EXPECT_TRUE(t->isFresh());
  t->setCacheTime(os::Date{1700000000.0 - 7 * 86400});
  EXPECT_FALSE(t->isFresh());
  // Age zero from here on, so the remaining results depend on the app version and the locale
  // alone.
  t->setCacheTime(os::Date{1700000000.0});
  // Without a bundle version the current version is an empty string and even a new token isn't
  // fresh. Putting "1.2" back makes the same token fresh again, so nothing was lost in between.
  os::Bundle::mainBundle()->setInfoDictionaryValue("CFBundleShortVersionString", os::Value());
  EXPECT_FALSE(t->isFresh());
  EXPECT_EQ(FIRInstanceIDCurrentAppVersion(), "");
  EXPECT_FALSE(messagesWithCode("I-IID014004").empty());
  os::Bundle::mainBundle()->setInfoDictionaryValue("CFBundleShortVersionString", os::Value("1.2"));
  EXPECT_TRUE(t->isFresh());
  // The token hasn't changed; a stored locale that no longer matches is enough to make it stale.
  os::UserDefaults::standard()->setObject(os::Value("fr"), kFIRInstanceIDUserDefaultsKeyLocale);
  EXPECT_FALSE(t->isFresh());
}

TEST_F(TokenStoreTest, AuthKeychainCachesAndWildcards) {
  FIRInstanceIDAuthKeychain a("generic-a"), b("generic-b");
  auto& keychain = FIRInstanceIDKeychain::sharedInstance();
  // The keychain object is shared across the process, so the test compares with a starting count
  // and not with zero.
  uint64_t reads = keychain.readCount();
  EXPECT_TRUE(a.itemsMatchingService("svc", "acct").empty());
  EXPECT_TRUE(a.itemsMatchingService("svc", "acct").empty());  // the miss is cached
  EXPECT_EQ(keychain.readCount(), reads + 1);
  // A write shows at once, before the keychain has it.
  a.setData(bytes("one"), "svc", "", "acct", nullptr);
  EXPECT_EQ(a.dataForService("svc", "acct"), bytes("one"));
  a.setData(bytes("two"), "svc2", "", "acct", nullptr);
  // (Service and account identify an item whatever its generic attribute.)
  b.setData(bytes("other"), "svc-b", "", "acct", nullptr);
  settle();
  os::ErrorPtr wildError;
  a.setData(bytes("x"), "svc", "", "*", [&](os::ErrorPtr e) { wildError = e; });
  // Asserted without waiting: a write with the wildcard account is refused, and its handler runs
  // before setData returns.
  ASSERT_TRUE(wildError);
  EXPECT_EQ(wildError->code, -1301);
  // The items are svc and svc2. svc-b has another generic attribute and stays out, and the refused
  // write left nothing behind.
  EXPECT_EQ(a.itemsMatchingService("*", "acct").size(), 2u);
  // Service "*" removes every item of this generic attribute only.
  bool removed = false;
  a.removeItemsMatchingService("*", "acct", [&](os::ErrorPtr e) { removed = !e; });
  EXPECT_TRUE(a.itemsMatchingService("svc", "acct").empty());  // the cache drops it at once
  ASSERT_TRUE(waitFor([&] { return removed; }));
  EXPECT_TRUE(a.itemsMatchingService("*", "acct").empty());
  // A new object reads this from the keychain, so b's own cache can't stand in for a deleted item.
  EXPECT_EQ(FIRInstanceIDAuthKeychain("generic-b").dataForService("svc-b", "acct"), bytes("other"));
  // Deleting what is not there reports success.
  bool again = false;
  a.removeItemsMatchingService("none", "acct", [&](os::ErrorPtr e) { again = !e; });
  ASSERT_TRUE(waitFor([&] { return again; }));
}

TEST_F(TokenStoreTest, RacingWritersAndReadersOfTheAuthKeychainCache) {
  FIRInstanceIDAuthKeychain shared("generic-race");
  std::vector<std::thread> threads;
  // Threads 0, 2 and 4 write while 1, 3 and 5 read. Thirty rounds over five services bring each
  // thread to each service six times, which makes clashes on the same entry likely.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        std::string service = "svc" + std::to_string(i % 5);
        if (t % 2 == 0) {
          shared.setData(bytes("v" + std::to_string(t)), service, "", "acct", nullptr);
        } else {
          auto items = shared.itemsMatchingService(service, "acct");
          // A reader may come before the first write and find nothing, but it must never see two
          // items for one service and account.
          EXPECT_LE(items.size(), 1u);
        }
      }
    });
  }
  // The threads use shared and the test's locals by reference, so they must end before anything is
  // checked or destroyed.
  for (auto& th : threads) th.join();
  settle();
  // Each item ends as exactly one value, the same in the cache and the keychain.
  FIRInstanceIDAuthKeychain reader("generic-race");
  for (int i = 0; i < 5; ++i) {
    std::string service = "svc" + std::to_string(i);
    auto stored = reader.itemsMatchingService(service, "acct");
    ASSERT_EQ(stored.size(), 1u) << service;
  }
}

TEST(CombinedHandlerTest, HandlersRunInOrderOnceTakenAndEachTime) {
  FIRInstanceIDCombinedHandler<int> combined;
  std::vector<std::string> calls;
  for (const char* name : {"a", "b", "c"}) {
    combined.addHandler([&calls, name](int v, os::ErrorPtr) {
      calls.push_back(std::string(name) + std::to_string(v));
    });
  }
  // A null handler is ignored; were it stored, calling the combined handler would try to invoke
  // it.
  combined.addHandler(nullptr);
  // The combined handler works on the list as it was when taken, so "late", added afterwards,
  // isn't called by it.
  auto all = combined.combinedHandler();
  combined.addHandler([&](int, os::ErrorPtr) { calls.push_back("late"); });
  all(1, nullptr);
  all(2, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2"}));
}

// A form body's names and values keep letters, digits and -._~ and escape
// every other byte.
TEST(InstanceIDUtilitiesTest, FormBodyEscapingOfEveryByte) {
  auto table = testsupport::percentEncodingTable([](std::string_view text) {
    // With an empty name the body is just "=" and the escaped value, so dropping one character
    // leaves the value alone.
    std::string body = FIRInstanceIDQueryFromQueryItems({{"", std::string(text)}});
    return body.substr(1);  // after "="
  });
  EXPECT_EQ(table.kept,
            testsupport::bytesInOrder(std::string(testsupport::kAlphanumerics) + "-._~"));
  EXPECT_TRUE(table.other.empty());
}

TEST(InstanceIDUtilitiesTest, CodesTuplesBodiesAndRedaction) {
  // The number is padded with zeros to six digits.
  EXPECT_EQ(FIRInstanceIDLogger::formatMessageCode(2), "I-IID000002");
  EXPECT_EQ(FIRInstanceIDAPNSTupleStringForTokenAndServerType(os::Data{0x0A, 0xFF}, false),
            "p_0aff");
  // Without a device token there is no tuple at all, not a bare prefix.
  EXPECT_EQ(FIRInstanceIDAPNSTupleStringForTokenAndServerType(std::nullopt, true), std::nullopt);
  // Letter case doesn't matter, but the whole scope has to match: "rcm2" is refused.
  EXPECT_TRUE(FIRInstanceIDIsValidRCMScope("RcM"));
  EXPECT_FALSE(FIRInstanceIDIsValidRCMScope("rcm2"));
  std::vector<FIRInstanceIDURLQueryItem> items = {
      {"a b", "1&2"}, {"c", "x=y+z"}, {"d", "é/~"}, {"e", ""}};
  std::string body = FIRInstanceIDQueryFromQueryItems(items);
  // A space becomes %20 and not "+", and é is escaped as its two UTF-8 bytes, C3 and A9. An empty
  // value keeps its "=", so the item survives the way back.
  EXPECT_EQ(body, "a%20b=1%262&c=x%3Dy%2Bz&d=%C3%A9%2F~&e=");
  auto back = FIRInstanceIDQueryItemsFromBody(body);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ((*back)[i].name, items[i].name);
    EXPECT_EQ((*back)[i].value, items[i].value);
  }
  // "G" is not a hex digit, and one bad escape rejects the whole body instead of passing through
  // as text.
  EXPECT_FALSE(FIRInstanceIDQueryItemsFromBody("a=%G1"));
  EXPECT_EQ(FIRInstanceIDRedactedFormBody("device=1&sender=2&appid=3&token=4"),
            "device=<redacted>&sender=2&appid=<redacted>&token=<redacted>");
  // Redaction goes by key and not by the value's type, so the numbers 5 and 6 are both replaced by
  // the marker text.
  EXPECT_EQ(FIRInstanceIDRedactedDescription(
                os::Value(os::Dictionary{{"security_token", os::Value(5)}, {"id", os::Value(6)}})),
            os::Value(os::Dictionary{{"security_token", os::Value("<redacted>")},
                                     {"id", os::Value("<redacted>")}})
                .description());
}

}  // namespace
}  // namespace iid_test

namespace iid_test {
namespace {

using TokenManagerTest = InstanceIDTest;

TEST_F(TokenManagerTest, RefreshPolicyAndAPNsChanges) {
  os::dispatch::VirtualTime clock(1700000000.0);
  os::FileManager::createDirectories(os::Container::applicationSupport() + "/" +
                                     kFIRInstanceIDSubDirectoryName);
  auto manager = FIRInstanceIDTokenManager::create();
  ASSERT_TRUE(manager);
  auto store = manager->instanceIDStore();
  ASSERT_TRUE(store);
  // Saving stamps the cache time from the clock, so the clock is set back by the wanted age during
  // the save and then returned. An age of 8 * 86400 puts the stamp 691,200 seconds in the past,
  // beyond the seven-day limit.
  auto save = [&](const std::string& scope, double age, FIRInstanceIDAPNSInfoPtr apns) {
    auto info = std::make_shared<FIRInstanceIDTokenInfo>(
        "sender", scope, "t-" + scope, std::string("1.2"), FIRInstanceIDRudivozeAppID());
    info->setAPNSInfo(apns);
    clock.setWall(1700000000.0 - age);
    bool done = false;
    store->saveTokenInfo(info, [&](os::ErrorPtr) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    clock.setWall(1700000000.0);
  };
  // A locale is stored first because freshness depends on it too; the tokens here should differ by
  // age alone.
  os::UserDefaults::standard()->setObject(os::Value("en"), kFIRInstanceIDUserDefaultsKeyLocale);
  save("*", 8 * 86400, nullptr);
  save("stale", 8 * 86400, nullptr);
  save("fresh", 3600, std::make_shared<FIRInstanceIDAPNSInfo>(os::Data{1}, false));
  EXPECT_TRUE(manager->checkForTokenRefreshPolicy());
  settle();
  // Collects the stored scopes in a set, so the store's listing order doesn't matter. A null entry
  // is reported and skipped, not dereferenced.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& i : store->cachedTokenInfos()) {
      if (!i) {
        ADD_FAILURE() << "the store listed an empty token info";
        continue;
      }
      out.insert(i->scope());
    }
    return out;
  };
  // Both old tokens are past their age, but the check removes just "stale". The default token "*"
  // stays stored, and the true result above is how the caller learns that a refresh is due.
  EXPECT_EQ(names(), (std::set<std::string>{"*", "fresh"}));

  // The first APNs report invalidates every token not made with it.
  auto invalidated = manager->updateTokensToAPNSDeviceToken(os::Data{1}, false);
  // "*" was saved without APNs info and goes; "fresh" was saved with the same bytes and
  // environment and stays.
  EXPECT_EQ(invalidated.size(), 1u);
  settle();
  EXPECT_EQ(names(), (std::set<std::string>{"fresh"}));
  EXPECT_TRUE(manager->updateTokensToAPNSDeviceToken(os::Data{1}, false).empty());
  // Same bytes, other environment: a change.
  EXPECT_EQ(manager->updateTokensToAPNSDeviceToken(os::Data{1}, true).size(), 1u);

  // Without a check-in, deleting everything on the server completes at once.
  bool done = false;
  // Preset to a non-null error, so the final check proves that the handler delivered a null.
  os::ErrorPtr error = os::makeError("x", 1);
  manager->deleteAllTokensWithKeyPair(nullptr, [&](os::ErrorPtr e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace iid_test
