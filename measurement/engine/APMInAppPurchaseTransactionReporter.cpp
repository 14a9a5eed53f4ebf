/*
 * Turns completed store purchases into analytics events. paymentQueue() keeps the purchased
 * transactions, asks the product cache to fetch products it lacks, and passes the batch to
 * reportTransactionsFromArray() on a global queue. There eventParameters() combines product,
 * transaction and receipt into the parameters, and the event is logged through APMEngineLink. When
 * a product stays unknown, forgetFingerprints() deletes the transaction's fingerprint from the
 * database on the worker queue. Amounts travel as whole micros, computed by APMMicrosValue().
 */
#include "measurement/engine/APMInAppPurchaseTransactionReporter.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/APMInAppPurchaseProductCache.h"
#include "measurement/engine/APMPurchaseClassification.h"
#include "measurement/engine/APMPurchaseDatesStore.h"
#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMDecimalNumber.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMValue.h"
#include "os/runtime/Runtime.h"

using os::storekit::SKPaymentTransactionPtr;
using os::storekit::SKPaymentTransactionState;
using os::storekit::SKProductPtr;

namespace {

// Answers nothing for a missing or non-integer parameter, so comparing the answer with 1 is false
// in those cases.
std::optional<int64_t> intFlag(const APMObjectMap& parameters, const char* name) {
  auto it = parameters.find(name);
  if (it == parameters.end() || !it->second.apmValue || !it->second.apmValue->isInt64()) {
    return std::nullopt;
  }
  return it->second.apmValue->int64Value();
}

os::Data readReceipt() {
  auto path = APMAEU::appStoreRURL();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  return os::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Price times quantity in millionths, worked out on decimal digits rather than in floating point.
// For "1.99" and 3 the text becomes 199 with exponent 6 - 2 = 4, the product is 597, and 597e4 is
// 5970000. The digit loop relies on plain digits with at most one point after the sign.
std::optional<int64_t> APMMicrosValue(const std::string& price, int64_t quantity) {
  auto decimal = APMDecimalNumber::parse(price);
  if (!decimal) return std::nullopt;
  // The exact digits of quantity × price, then the decimal point moved by six
  // places; only the final conversion rounds.
  std::string text = decimal->stringValue();
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  int exponent = 6;
  if (auto dot = text.find('.'); dot != std::string::npos) {
    exponent -= static_cast<int>(text.size() - dot - 1);
    text.erase(dot, 1);
  }
  if (quantity < 0) negative = !negative;
  // Adding 1 before negating keeps the lowest int64 from overflowing; -3 gives -(-2) + 1 = 3.
  const unsigned __int128 factor =
      quantity < 0 ? static_cast<unsigned __int128>(-(quantity + 1)) + 1 : quantity;
  std::string product;
  unsigned __int128 carry = 0;
  // Long multiplication from the last digit: 199 by 3 gives 27, write 7 carry 2; 29, write 9 carry
  // 2; then 5. With a larger factor several digits can remain in the carry: 5 by 25 writes 5 and
  // leaves 12 for the loop below.
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    unsigned __int128 v = static_cast<unsigned __int128>(*it - '0') * factor + carry;
    product.insert(product.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    carry = v / 10;
  }
  while (carry > 0) {
    product.insert(product.begin(), static_cast<char>('0' + static_cast<int>(carry % 10)));
    carry /= 10;
  }
  const std::string scientific = product + "e" + std::to_string(exponent);
  double value = 0;
  std::from_chars(scientific.data(), scientific.data() + scientific.size(), value);
  if (negative) value = -value;
  // Fractions of a micro are cut towards zero: 1.9 becomes 1 and -1.9 becomes -1.
  value = std::trunc(value);
  // Results at or beyond 2^63 in size are clamped, because casting them to int64_t would be
  // undefined.
  if (!(value > -9.2233720368547758e18)) return std::numeric_limits<int64_t>::min();
  if (!(value < 9.2233720368547758e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

std::shared_ptr<APMInAppPurchaseTransactionReporter>
APMInAppPurchaseTransactionReporter::sharedInstance() {
  // Allocated once and not freed, so it stays usable while other statics are destroyed at exit;
  // held by shared_ptr because paymentQueue() calls shared_from_this().
  static const auto& instance = *new auto(std::make_shared<APMInAppPurchaseTransactionReporter>(
      APMInAppPurchaseProductCache::sharedInstance(), APMPurchaseDatesStore::sharedInstance()));
  return instance;
}

APMInAppPurchaseTransactionReporter::APMInAppPurchaseTransactionReporter(
    std::shared_ptr<APMInAppPurchaseProductCache> cache,
    std::shared_ptr<APMPurchaseDatesStore> datesStore)
    : cache_(std::move(cache)), datesStore_(std::move(datesStore)) {
  // The store framework is linked into this program: its classes exist.
  os::storekit::registerStoreKitClasses();
}

// Answers the MD5 of the identifier for a purchased transaction and nothing otherwise. Other
// states leave without a log line; unusable identifiers are logged with the transaction's error
// code, or 0 without an error.
std::optional<std::string> APMInAppPurchaseTransactionReporter::transactionFingerprint(
    const SKPaymentTransactionPtr& t) {
  const auto& monitor = APMMonitor::shared();
  if (!t) {
    monitor->logWithLevel(2, 21014, "Transaction is nil");
    return std::nullopt;
  }
  if (t->transactionState() != SKPaymentTransactionState::Purchased) return std::nullopt;
  const int64_t code = t->error() ? t->error()->code : 0;
  const auto& id = t->transactionIdentifier();
  if (!id) {
    monitor->logWithLevel(2, 21015, "Transaction identifier is nil. Code", code);
    return std::nullopt;
  }
  if (id->empty()) {
    monitor->logWithLevel(2, 21016, "Transaction identifier is empty. Code", code);
    return std::nullopt;
  }
  // An identifier made up of 0 and - alone is refused. An empty one would meet this test too,
  // which is why it is dealt with earlier under its own message.
  if (id->find_first_not_of("0-") == std::string::npos) {
    monitor->logWithLevel(2, 21017, "Transaction identifier is only zeroes. Code", code);
    return std::nullopt;
  }
  return apm_MD5String(*id);
}

std::optional<APMObjectMap> APMInAppPurchaseTransactionReporter::eventParameters(
    const SKProductPtr& product, const SKPaymentTransactionPtr& t, APMReceiptBytes receipt) {
  const auto& monitor = APMMonitor::shared();
  if (!product) {
    monitor->logWithLevel(1, 40000, "IAP Transaction cannot be created. Product cannot be nil.");
    return std::nullopt;
  }
  if (product->productIdentifier().empty()) {
    monitor->logWithLevel(1, 40001,
                          "IAP Transaction cannot be created. Product ID cannot be empty or nil.");
    return std::nullopt;
  }
  if (!t) {
    monitor->logWithLevel(1, 40002,
                          "IAP Transaction cannot be created. Transaction cannot be nil.");
    return std::nullopt;
  }
  APMObjectMap parameters;
  parameters["product_id"] = APMObject(product->productIdentifier());
  const int64_t quantity = t->payment().quantity;
  // Kept apart from the map because the discount branches overwrite price and still report this as
  // original_price.
  std::optional<int64_t> price;
  if (product->price()) {
    price = APMMicrosValue(*product->price(), 1);
    if (price) {
      parameters["price"] = APMInt64Object(*price);
      // A quantity of 0 sets no value here, so the check at the end drops the event unless a later
      // step supplies one, as the free trial does.
      if (quantity != 0) {
        if (auto value = APMMicrosValue(*product->price(), quantity)) {
          parameters["value"] = APMInt64Object(*value);
          parameters["quantity"] = APMInt64Object(quantity);
        }
      }
    }
  }
  if (const auto& currency = product->priceLocale().currencyCode) {
    parameters["currency"] = APMObject(*currency);
  }
  if (const auto& title = product->localizedTitle()) parameters["product_name"] = APMObject(*title);

  const auto& settings = APMMeasurement::remoteConfig();
  if (settings->isIAPSubscriptionNonConsumableReportEnabled()) {
    std::optional<std::string> original;
    if (t->originalTransaction()) original = t->originalTransaction()->transactionIdentifier();
    parameters = APMClassifyPurchaseWithReceipt(parameters, product->productIdentifier(),
                                                t->transactionIdentifier(), original,
                                                t->transactionDate(), receipt, *datesStore_);
    // A free trial is tested first and wins over an introductory offer. A price of 4.99 is
    // reported as original_price 4990000 with price and value 0.
    if (intFlag(parameters, "free_trial") == 1) {
      if (price) parameters["original_price"] = APMInt64Object(*price);
      parameters["price_is_discounted"] = APMInt64Object(1);
      parameters["price"] = APMInt64Object(0);
      parameters["value"] = APMInt64Object(0);
    } else if (intFlag(parameters, "price_is_discounted") == 1 &&
               settings->isIAPIntroductoryOfferEnabled() &&
               os::runtime::instancesRespondTo(os::runtime::lookUpClass("SKProductDiscount"),
                                               "price") &&
               os::runtime::instancesRespondTo(os::runtime::lookUpClass("SKProduct"),
                                               "introductoryPrice")) {
      // Reached just when the runtime confirms that both classes have the methods called here.
      // With 4.99 cut to 0.99 and a quantity of 2, original_price is 4990000, price 990000 and
      // value 1980000; without a readable discount price the full amounts stay.
      const auto& discount = product->introductoryPrice();
      if (discount && discount->price()) {
        if (auto discounted = APMMicrosValue(*discount->price(), 1)) {
          if (price) parameters["original_price"] = APMInt64Object(*price);
          parameters["price"] = APMInt64Object(*discounted);
          if (quantity != 0) {
            if (auto value = APMMicrosValue(*discount->price(), quantity)) {
              parameters["value"] = APMInt64Object(*value);
            }
          }
        }
      }
    }
  }
  // Without all four there is no event; a missing currency alone is enough to drop it.
  for (const char* required : {"price", "value", "currency", "product_id"}) {
    if (!parameters.contains(required)) return std::nullopt;
  }
  return parameters;
}

void APMInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<SKPaymentTransactionPtr>& transactions) {
  const os::Data receipt = readReceipt();
  // A view into receipt, which must live until the loop is done. One read of the file serves the
  // whole batch.
  const APMReceiptBytes bytes(receipt.data(), receipt.size());
  std::vector<SKPaymentTransactionPtr> unknownProducts;
  for (const auto& t : transactions) {
    if (!t) continue;
    auto product = cache_->cachedProductForProductIdentifier(t->payment().productIdentifier);
    if (!product) unknownProducts.push_back(t);
    auto parameters = eventParameters(product, t, bytes);
    if (!parameters || parameters->empty()) continue;
    std::string name = "_iap";
    if (intFlag(*parameters, "invalid") == 1) {
      name = "_iapx";
      if (APMAEU::isASRS()) (*parameters)["sandbox"] = APMInt64Object(1);
      parameters->erase("invalid");
    }
    APMEngineLink::logEvent("auto", name, *parameters);
  }
  // Transactions dropped for other reasons, such as a missing price, keep their fingerprints.
  if (!unknownProducts.empty()) forgetFingerprints(unknownProducts);
}

void APMInAppPurchaseTransactionReporter::paymentQueue(
    const std::shared_ptr<os::storekit::SKPaymentQueue>&,
    const std::vector<SKPaymentTransactionPtr>& transactions) {
  std::vector<SKPaymentTransactionPtr> kept;
  std::set<std::string> missing;
  for (const auto& t : transactions) {
    if (!t || t->transactionState() != SKPaymentTransactionState::Purchased) continue;
    const std::string id = t->payment().productIdentifier;
    if (id.empty()) continue;
    kept.push_back(t);
    if (!cache_->cachedProductForProductIdentifier(id)) missing.insert(id);
  }
  if (kept.empty()) return;
  auto queue = os::dispatch::Queue::global();
  auto self = shared_from_this();
  if (missing.empty()) {
    // Reporting reads the receipt file, so it is moved off the calling thread; self keeps the
    // reporter alive until then.
    queue->async([self, kept] { self->reportTransactionsFromArray(kept); });
    return;
  }
  cache_->requestProducts(missing, queue,
                          [self, kept](const APMProductMap& found, const std::set<std::string>&,
                                       const os::ErrorPtr& error) {
                            // An error with no products ends the batch here. If just some products
                            // are missing, reporting goes on and deals with them one by one.
                            if (error && found.empty()) {
                              APMMonitor::shared()->logWithLevel(
                                  1, 21027, "Cannot request product information. Error",
                                  APMMonitorContext(error));
                              self->forgetFingerprints(kept);
                              return;
                            }
                            self->reportTransactionsFromArray(kept);
                          });
}

void APMInAppPurchaseTransactionReporter::forgetFingerprints(
    const std::vector<SKPaymentTransactionPtr>& transactions) {
  auto link = APMEngineLink::current();
  // Either accessor may be unset, so both are tested before use; without them nothing is deleted.
  if (!link->scheduler || !link->database) return;
  auto scheduler = link->scheduler();
  if (!scheduler) return;
  std::vector<std::string> fingerprints;
  for (const auto& t : transactions) {
    if (auto fingerprint = transactionFingerprint(t); fingerprint && !fingerprint->empty()) {
      fingerprints.push_back(*fingerprint);
    }
  }
  if (fingerprints.empty()) return;
  // Just the accessor is captured: the database is looked up when the block runs on the worker
  // queue, and the block does nothing if there is none by then.
  auto databaseOf = link->database;
  scheduler->scheduleOnWorkerQueueBlockID(
      "APMInAppPurchaseTransactionReporter:forget", [databaseOf, fingerprints] {
        if (auto database = databaseOf()) {
          database->deletePurchaseFingerprints(fingerprints, nullptr);
        }
      });
}
