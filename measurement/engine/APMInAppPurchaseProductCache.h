// APMInAppPurchaseProductCache and APMProductsRequest: the products the store
// described so far, and one request to the store for the products of a set
// of identifiers.
//
// What a caller may rely on:
//  - The cache is filled only by merging the store's answers: found products
//    are added, invalid identifiers recorded, and no identifier of an answer
//    is both. When the two together would hold more than 100 entries, they
//    are cut back to the last answer alone. It is never written to disk.
//  - requestProducts() calls the handler exactly once, on the given queue,
//    after the cache has merged the answer; nothing happens without a queue or
//    a handler. A request that cannot be made answers the error code 1
//    "Invalid product identifiers.".
//  - The handler gets the found products by identifier, the invalid
//    identifiers and an error (products and identifiers empty then).
// Thread-safe: the collections are touched only on the cache's own queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/storekit/SKProduct.h"
#include "os/storekit/SKProductsRequest.h"

using APMProductMap = std::map<std::string, os::storekit::SKProductPtr>;
using APMProductsHandler =
    std::function<void(const APMProductMap&, const std::set<std::string>&, const os::ErrorPtr&)>;

class APMProductsRequest : public os::storekit::SKProductsRequestDelegate,
                           public std::enable_shared_from_this<APMProductsRequest> {
 public:
  static void requestProducts(const std::set<std::string>& productIdentifiers,
                              const os::dispatch::QueuePtr& queue, APMProductsHandler handler);

  explicit APMProductsRequest(std::shared_ptr<os::storekit::SKProductsRequest> request)
      : productsRequest_(std::move(request)) {}
  void requestWithQueue(const os::dispatch::QueuePtr& queue, APMProductsHandler handler);
  void productsRequest(const std::shared_ptr<os::storekit::SKProductsRequest>& request,
                       const os::storekit::SKProductsResponse& response) override;
  void request(const std::shared_ptr<os::storekit::SKProductsRequest>& request,
               const os::ErrorPtr& error) override;
  void clearInstance();

 private:
  std::mutex mutex_;
  std::shared_ptr<os::storekit::SKProductsRequest> productsRequest_;
  APMProductsHandler completionHandler_;
  os::dispatch::QueuePtr queue_;
  // Keeps the request alive until the store has answered.
  std::shared_ptr<APMProductsRequest> self_;
};

class APMInAppPurchaseProductCache {
 public:
  static std::shared_ptr<APMInAppPurchaseProductCache> sharedInstance();
  APMInAppPurchaseProductCache();

  os::storekit::SKProductPtr cachedProductForProductIdentifier(const std::string& identifier);
  void requestProducts(const std::set<std::string>& identifiers,
                       const os::dispatch::QueuePtr& queue, APMProductsHandler handler);
  // Tests: the number of entries held (products and invalid identifiers).
  size_t countForTesting();

 private:
  std::set<std::string> invalidProductIdentifiers_;
  APMProductMap validProducts_;
  os::dispatch::QueuePtr lockQueue_;
};
