/*
 * Delivers store transactions to the payment queue and checks the purchase events, their
 * parameters and the stored lifetime values that result. A fake store answers the products
 * requests, and the shared payment observer, which the fixture puts on the queue, receives the
 * deliveries. Events end up in a recorder, or in the real engine's database in the last test.
 * Queued work runs on virtual time, so a test must run the clock until idle after each delivery
 * before it checks anything. Other tests call the transaction filter, the parameter builder, the
 * price arithmetic, the fingerprint and the product cache directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "measurement/engine/APMInAppPurchaseProductCache.h"
#include "measurement/engine/APMInAppPurchaseTransactionReporter.h"
#include "measurement/engine/APMPurchaseDatesStore.h"
#include "measurement/engine/APMPurchaseTransactionFilter.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/runtime/APMUserDefaults.h"
#include "measurement/store/APMDatabase.h"
#include "os/foundation/Bundle.h"
#include "os/storekit/SKPaymentQueue.h"
#include "os/storekit/SKProductsRequest.h"
#include "tests/measurement/engine/EngineHarness.h"
#include "tests/measurement/engine/EngineLinkRecorder.h"
#include "tests/measurement/engine/ReceiptBuilder.h"
#include "tests/measurement/store/DatabaseTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace os::storekit;
using engine_test::EngineLinkRecorder;

// An empty optional for the price or the currency makes a product that lacks it, which differs
// from an empty string. The title is derived from the identifier: "gems" becomes "Title gems".
SKProductPtr product(const std::string& id, std::optional<std::string> price,
                     std::optional<std::string> currency = "USD",
                     std::shared_ptr<const SKProductDiscount> intro = nullptr) {
  return std::make_shared<SKProduct>(
      SKProduct::Fields{id, std::move(price), SKLocale{std::move(currency)}, "Title " + id, intro});
}

// The identifier is optional so that a transaction without one can be built. `original` links a
// repeated purchase to its first transaction.
SKPaymentTransactionPtr transaction(
    const std::string& product, std::optional<std::string> id, int64_t quantity = 1,
    SKPaymentTransactionState state = SKPaymentTransactionState::Purchased,
    SKPaymentTransactionPtr original = nullptr) {
  return std::make_shared<SKPaymentTransaction>(SKPaymentTransaction::Fields{
      {product, quantity}, state, std::move(id), 1700000100.0, std::move(original)});
}

// The store's catalogue: answers products requests with the products it
// knows, or fails while `failing` is set.
struct Store {
  std::map<std::string, SKProductPtr> catalogue;
  // Atomic, so that the responder may run on a queue's thread while the test body sets or reads
  // these two. The catalogue has no such protection, so the tests change it only while no delivery
  // is being worked on.
  std::atomic<bool> failing{false};
  std::atomic<int> requests{0};
  // The responder is process-wide and captures this object's address, so the store must stay where
  // it is until its destructor removes the responder.
  void install() {
    SKProductsRequest::setResponder([this](const std::set<std::string>& ids, auto answer) {
      ++requests;
      if (failing) {
        answer({}, os::makeError(kSKErrorDomain, 2));
        return;
      }
      SKProductsResponse response;
      // An unknown identifier is no error: with only "gems" in the catalogue, a request for
      // "coins" and "gems" answers one product and one invalid identifier.
      for (const auto& id : ids) {
        auto it = catalogue.find(id);
        if (it == catalogue.end()) {
          response.invalidProductIdentifiers.push_back(id);
        } else {
          response.products.push_back(it->second);
        }
      }
      answer(response, nullptr);
    });
  }
  // Without this a products request made after the store is gone would call into a destroyed
  // object.
  ~Store() { SKProductsRequest::setResponder(nullptr); }
};

class PurchaseTest : public ::testing::Test {
 protected:
  // The bundle path, the payment queue and the products responder are process-wide, so each test
  // sets them up anew. The main bundle becomes a temporary folder, empty until a test writes a
  // receipt into it.
  PurchaseTest()
      : engine_(measurement_test::SettingsEngine::install()),
        bundle_("purchase-bundle"),
        persisted_(APMPersistedConfig::make("com.example.purchase.config")),
        database_(APMDatabase::initWithDatabaseName("purchase-test.sql", persisted_)),
        scheduler_(std::make_shared<APMScheduler>("com.example.purchase.worker")),
        recorder_(APMEngineLink{.scheduler = [s = scheduler_] { return s; },
                                .database = [d = database_] { return d; }}) {
    os::Bundle::setMainBundlePath(bundle_.path().string());
    SKPaymentQueue::resetDefaultQueue();
    // Added after the reset, so that the observer sits on the queue that `deliver` uses.
    SKPaymentQueue::defaultQueue()->addTransactionObserver(
        APMPaymentTransactionObserver::sharedInstance());
    store_.install();
  }
  // The body runs before any member is destroyed, so the settings engine is uninstalled while the
  // clock, the database and the scheduler still exist.
  ~PurchaseTest() override { measurement_test::SettingsEngine::uninstall(); }

  // Returns only once the work set off by the delivery has run, so a caller can check events
  // directly afterwards.
  void deliver(std::vector<SKPaymentTransactionPtr> transactions) {
    SKPaymentQueue::defaultQueue()->deliverTransactions(transactions);
    clock_.runUntilIdle();
  }
  // Call it before the delivery that is to see the receipt. The stream is a temporary, so the file
  // is flushed and closed when the statement ends.
  void writeReceipt(const receipt_test::Bytes& bytes, const char* name) {
    std::filesystem::create_directories(bundle_.path() / "StoreKit");
    std::ofstream(bundle_.path() / "StoreKit" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }

  // Members are built in this order, whatever the initializer list says: the clock comes before
  // everything that may queue work, `persisted_` before the database that takes it, and the
  // scheduler and database before the recorder whose link copies them. Keep the order when adding
  // a member.
  os::dispatch::VirtualTime clock_{1700000000.0};
  std::shared_ptr<measurement_test::SettingsEngine> engine_;
  morvi_test::ScopedTempDir bundle_;
  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMScheduler> scheduler_;
  EngineLinkRecorder recorder_;
  Store store_;
};

// Of the three transactions in the first batch only the purchased one gives an event; the restored
// and the failed one give none. The price is per item, 0.99 * 1000000 = 990000, and the value
// covers the quantity, 990000 * 3 = 2970000.
TEST_F(PurchaseTest, APurchaseDeliveredTwiceIsReportedOnceInMicros) {
  store_.catalogue["gems"] = product("gems", "0.99");
  const auto bought = transaction("gems", "1000000000000001", 3);
  const auto restored =
      transaction("gems", "1000000000000002", 1, SKPaymentTransactionState::Restored);
  const auto failed = transaction("gems", "1000000000000003", 1, SKPaymentTransactionState::Failed);
  deliver({restored, bought, failed});
  deliver({bought});

  auto events = recorder_.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.origin, "auto");
  EXPECT_EQ(e.name, "_iap");
  EXPECT_EQ(e.stringParam("product_id"), "gems");
  EXPECT_EQ(e.intParam("price"), 990000);
  EXPECT_EQ(e.intParam("value"), 2970000);
  EXPECT_EQ(e.intParam("quantity"), 3);
  EXPECT_EQ(e.stringParam("currency"), "USD");
  EXPECT_EQ(e.stringParam("product_name"), "Title gems");
  // The count spans both deliveries, so the repeated one must end without asking the store again.
  EXPECT_EQ(store_.requests, 1);
}

// A purchase is recognised as a duplicate by its stored fingerprint. If a failed products request
// left that fingerprint behind, the purchase would be dropped on its next delivery and never
// reported.
TEST_F(PurchaseTest, AFailedProductRequestLeavesTheBatchForTheNextDelivery) {
  store_.catalogue["gems"] = product("gems", "1.50");
  store_.failing = true;
  const auto bought = transaction("gems", "2000000000000001");
  deliver({bought});
  EXPECT_TRUE(recorder_.events().empty());

  store_.failing = false;
  // The first of these two deliveries reports the purchase, the second is a duplicate, so one
  // event is left.
  deliver({bought});
  deliver({bought});
  auto events = recorder_.eventsNamed("_iap");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].intParam("price"), 1500000);
  // The fingerprint is stored again once the purchase was reported.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint(*apm_MD5String("2000000000000001"),
                                                               nullptr),
            false);
}

TEST_F(PurchaseTest, APurchaseOfAProductTheStoreDoesNotKnowIsReportedOnceItIsKnown) {
  store_.catalogue["gems"] = product("gems", "1");
  const auto known = transaction("gems", "3000000000000001");
  const auto unknown = transaction("coins", "3000000000000002");
  // One batch with a known and an unknown product: the known one is reported at once and isn't
  // held back by the other.
  deliver({known, unknown});
  EXPECT_EQ(recorder_.names(), std::vector<std::string>{"_iap"});

  store_.catalogue["coins"] = product("coins", "2");
  deliver({unknown});
  auto events = recorder_.eventsNamed("_iap");
  // Two events in total, so the second delivery added "coins" without reporting "gems" again.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].stringParam("product_id"), "coins");
}

TEST_F(PurchaseTest, ARestoreRevealedByTheSandboxReceiptIsReportedAsRestore) {
  writeReceipt(receipt_test::receipt({{"unlock", "10", "10", 0, {}, 0, 0}}), "sandboxReceipt");
  store_.catalogue["unlock"] = product("unlock", "4.99");
  const auto first = transaction("unlock", "4000000000000010");
  // The state is Purchased, not Restored, and the transaction has an original with another
  // identifier (...0011 against ...0010). It is therefore reported, but as "_iapx" instead of
  // "_iap".
  deliver(
      {transaction("unlock", "4000000000000011", 1, SKPaymentTransactionState::Purchased, first)});
  auto events = recorder_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_iapx");
  EXPECT_EQ(events[0].intParam("sandbox"), 1);
  EXPECT_FALSE(events[0].has("invalid"));
}

TEST_F(PurchaseTest, DeduplicationOffPassesEveryTransactionToTheReporter) {
  engine_->set("measurement.upload.dedupe_purchases_enabled", "0");
  std::vector<SKPaymentTransactionPtr> got;
  const auto bought = transaction("gems", "5000000000000001");
  const auto restored =
      transaction("gems", "5000000000000002", 1, SKPaymentTransactionState::Restored);
  for (int i = 0; i < 2; ++i) {
    // The filter hands over its result through the callback, which writes to a local of this test,
    // so the clock has to run before `got` is read.
    APMPurchaseTransactionFilter::filter(scheduler_, database_, {bought, restored},
                                         [&](const auto& kept) { got = kept; });
    clock_.runUntilIdle();
    // Shared pointers compare by address: the very same transactions must come back in the same
    // order, the restored one included, and in the second round too although both were seen
    // before.
    EXPECT_EQ(got, (std::vector<SKPaymentTransactionPtr>{bought, restored}));
  }
}

TEST_F(PurchaseTest, EventParametersFollowPriceQuantityAndReceipt) {
  APMPurchaseDatesStore dates(APMUserDefaults::make("com.example.purchase.dates"));
  APMInAppPurchaseTransactionReporter reporter(std::make_shared<APMInAppPurchaseProductCache>(),
                                               std::make_shared<APMPurchaseDatesStore>(dates));
  // Without a third argument the receipt is zero bytes long, so the parameters depend on the
  // product and the transaction alone.
  auto params = [&](SKProductPtr p, SKPaymentTransactionPtr t, const receipt_test::Bytes& r = {}) {
    return reporter.eventParameters(p, t, APMReceiptBytes(r.data(), r.size()));
  };
  // A missing parameter reads as INT64_MIN, which no check here expects, so it can't pass for a
  // real 0 such as the trial's price. The map must be present, hence the ASSERT_TRUE before each
  // use.
  auto value = [](const std::optional<APMObjectMap>& m, const char* key) -> int64_t {
    auto it = m->find(key);
    return it == m->end() ? INT64_MIN : it->second.apmValue->int64Value();
  };
  // Quantity 0 has no value and so no event; neither has a missing currency
  // or price, or a missing product or transaction.
  EXPECT_FALSE(params(product("a", "1.00"), transaction("a", "1", 0)));
  EXPECT_FALSE(params(product("a", "1.00", std::nullopt), transaction("a", "1")));
  EXPECT_FALSE(params(product("a", std::nullopt), transaction("a", "1")));
  EXPECT_FALSE(params(nullptr, transaction("a", "1")));
  // An empty product identifier counts as missing even though price and currency are given.
  EXPECT_FALSE(params(product("", "1"), transaction("a", "1")));
  EXPECT_FALSE(params(product("a", "1"), nullptr));

  // The receipt entry bears the transaction's identifier "7" and marks a trial. Price and value
  // drop to 0, while the regular 4.99 survives as original_price 4990000.
  const auto trial = receipt_test::receipt({{"sub", "7", "7", 2, "2027-01-01", 1, 0}});
  auto p = params(product("sub", "4.99"), transaction("sub", "7"), trial);
  ASSERT_TRUE(p);
  EXPECT_EQ(value(p, "price"), 0);
  EXPECT_EQ(value(p, "value"), 0);
  EXPECT_EQ(value(p, "original_price"), 4990000);
  EXPECT_EQ(value(p, "price_is_discounted"), 1);
  EXPECT_EQ(value(p, "free_trial"), 1);
  EXPECT_EQ(value(p, "subscription"), 1);

  const auto intro = receipt_test::receipt({{"intro", "8", "8", 2, "2027-01-01", 0, 1}});
  // The introductory price replaces the regular one: 1.99 gives 1990000, times quantity 2 gives
  // 3980000, and 9.99 moves to original_price.
  p = params(product("intro", "9.99", "EUR", std::make_shared<SKProductDiscount>("1.99")),
             transaction("intro", "8", 2), intro);
  ASSERT_TRUE(p);
  EXPECT_EQ(value(p, "price"), 1990000);
  EXPECT_EQ(value(p, "value"), 3980000);
  EXPECT_EQ(value(p, "original_price"), 9990000);
  EXPECT_EQ(value(p, "price_is_discounted"), 1);
}

TEST(APMMicrosValueTest, DecimalArithmeticCutTowardZero) {
  struct Case {
    const char* price;
    int64_t quantity;
    std::optional<int64_t> micros;
  };
  // Digits past the sixth decimal are cut, not rounded or floored: 1.9 micros become 1 and -1.9
  // become -1. The large case would be 10^23, far over the 64-bit maximum of about 9.2 * 10^18. A
  // quantity of 0 gives a valid 0, whereas text that is no number gives no value at all.
  const Case cases[] = {
      {"0.99", 1, 990000},
      {"0.99", 3, 2970000},
      {"0.1", 3, 300000},  // exact in decimal, 0.30000000000000004 in binary
      {"0.0000019", 1, 1},
      {"-0.0000019", 1, -1},
      {"19.99", -2, -39980000},
      {"100000000000000", 1000, INT64_MAX},  // saturates instead of overflowing
      {"12", 0, 0},
      {"abc", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(APMMicrosValue(c.price, c.quantity), c.micros) << c.price;
}

TEST(APMInAppPurchaseFingerprintTest, FingerprintIsTheMD5OfAPurchasedTransactionsIdentifier) {
  const auto fingerprint = APMInAppPurchaseTransactionReporter::transactionFingerprint(
      transaction("p", "1234567890123456"));
  ASSERT_TRUE(fingerprint);
  // Python computes the digest independently, so the test doesn't compare the engine's MD5 with
  // itself.
  auto judged = morvi_test::runTool({"/usr/bin/python3", "-c",
                                     "import hashlib;print(hashlib.md5(b'1234567890123456')."
                                     "hexdigest(),end='')"});
  EXPECT_EQ(*fingerprint, judged.output);
  // No fingerprint exists for the identifier "0-0-00", for an empty or absent one, or for a
  // restored transaction even when its identifier is usable.
  for (const auto& t :
       {transaction("p", "0-0-00"), transaction("p", ""), transaction("p", std::nullopt),
        transaction("p", "1", 1, SKPaymentTransactionState::Restored)}) {
    EXPECT_FALSE(APMInAppPurchaseTransactionReporter::transactionFingerprint(t));
  }
  EXPECT_FALSE(APMInAppPurchaseTransactionReporter::transactionFingerprint(nullptr));
}

TEST(APMInAppPurchaseProductCacheTest, KeepsOnlyTheLastAnswerPastOneHundredEntries) {
  os::dispatch::VirtualTime clock;
  Store store;
  for (int i = 0; i < 120; ++i) {
    const std::string id = "p" + std::to_string(i);
    store.catalogue[id] = product(id, "1");
  }
  store.install();
  APMInAppPurchaseProductCache cache;
  // `answers` is a local captured by reference, so the clock must run before the lambda returns.
  // Each request has to call back exactly once.
  auto ask = [&](std::set<std::string> ids) {
    int answers = 0;
    cache.requestProducts(ids, os::dispatch::Queue::global(),
                          [&](const auto&, const auto&, const auto&) { ++answers; });
    clock.runUntilIdle();
    EXPECT_EQ(answers, 1);
  };
  // The first request has 60 identifiers, the second 51: p60 to p109 and one the store doesn't
  // know. Together they make 111 and so pass one hundred.
  std::set<std::string> first, second;
  for (int i = 0; i < 60; ++i) first.insert("p" + std::to_string(i));
  for (int i = 60; i < 110; ++i) second.insert("p" + std::to_string(i));
  second.insert("missing");
  ask(first);
  EXPECT_EQ(cache.countForTesting(), 60u);
  EXPECT_TRUE(cache.cachedProductForProductIdentifier("p0"));
  ask(second);
  // 51 rather than 50: the unknown identifier takes up an entry as well.
  EXPECT_EQ(cache.countForTesting(), 51u);
  EXPECT_FALSE(cache.cachedProductForProductIdentifier("p0"));
  EXPECT_TRUE(cache.cachedProductForProductIdentifier("p60"));
}

}  // namespace

namespace {

// A purchase through the whole engine: the store's delivery reaches the
// payment observer, the event goes through the engine's event road into its
// SQLite file, and the lifetime value of the purchase's currency grows by
// its value once, however often the store delivers it. python3's sqlite3
// reads the file.
TEST(PurchaseThroughTheEngineTest, APurchaseAddsToTheLifetimeValueOfItsCurrencyOnce) {
  engine_test::EngineHarness harness;
  harness.start();
  engine_test::EngineHarness::forgetAppLifeEvents();
  SKPaymentQueue::resetDefaultQueue();
  SKPaymentQueue::defaultQueue()->addTransactionObserver(
      APMPaymentTransactionObserver::sharedInstance());
  Store store;
  store.catalogue["gems"] = product("gems", "0.99");
  store.catalogue["crown"] = product("crown", "4.50", "EUR");
  store.install();
  auto deliver = [&](std::vector<SKPaymentTransactionPtr> transactions) {
    SKPaymentQueue::defaultQueue()->deliverTransactions(transactions);
    harness.time().runUntilIdle();
  };
  const auto threeGems = transaction("gems", "3000000000000001", 3);
  deliver({threeGems});
  deliver({threeGems});
  // `substr` is used because an underscore in a LIKE pattern matches any character. The sorting
  // fixes the order of the currencies, EUR before USD.
  auto lifetimeValues = [] {
    return engine_test::EngineHarness::query(
        "SELECT name, value, origin FROM user_attributes WHERE substr(name, 1, 5) = '_ltv_' "
        "ORDER BY name");
  };
  EXPECT_EQ(lifetimeValues(), (std::vector<std::string>{"_ltv_USD|2970000|auto"}));

  // New identifiers, so both count: USD grows from 2970000 by 990000 to 3960000, and EUR starts
  // its own sum at 4500000.
  deliver({transaction("gems", "3000000000000002"), transaction("crown", "3000000000000003")});
  EXPECT_EQ(lifetimeValues(),
            (std::vector<std::string>{"_ltv_EUR|4500000|auto", "_ltv_USD|3960000|auto"}));
  // Four deliveries of a transaction were made, but the repeated one left no row, so three remain.
  EXPECT_EQ(
      engine_test::EngineHarness::query("SELECT count(*) FROM raw_events WHERE name = '_iap'"),
      (std::vector<std::string>{"3"}));
}

}  // namespace
