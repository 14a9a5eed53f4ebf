/*
 * Asks the store for product descriptions and keeps the answers in memory for later lookups. The
 * cache starts an APMProductsRequest whose answer comes back on the cache's own serial queue,
 * merges it there and then passes it to the caller's queue. That queue guards the collections,
 * while a mutex guards the fields of the request. A started request owns itself until its handler
 * has run.
 */
#include "measurement/engine/APMInAppPurchaseProductCache.h"

#include "measurement/runtime/APMError.h"

void APMProductsRequest::requestProducts(const std::set<std::string>& productIdentifiers,
                                         const os::dispatch::QueuePtr& queue,
                                         APMProductsHandler handler) {
  if (!queue || !handler) return;
  auto skRequest = os::storekit::SKProductsRequest::make(productIdentifiers);
  if (!skRequest) {
    auto error = apm_errorWithCode(1, "Invalid product identifiers.");
    queue->async([handler, error] { handler({}, {}, error); });
    return;
  }
  auto request = std::make_shared<APMProductsRequest>(std::move(skRequest));
  request->requestWithQueue(queue, std::move(handler));
}

void APMProductsRequest::requestWithQueue(const os::dispatch::QueuePtr& queue,
                                          APMProductsHandler handler) {
  if (!queue || !handler) return;
  std::shared_ptr<os::storekit::SKProductsRequest> request;
  {
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(handler);
    queue_ = queue;
    // The store request is handed just a weak reference, so this self-reference is what keeps the
    // object alive while it waits. shared_from_this() needs an object already held by a
    // shared_ptr.
    self_ = shared_from_this();
    request = productsRequest_;
  }
  // Started with the mutex released: the delegate methods lock the same mutex, so an answer
  // arriving within start() would otherwise deadlock. The handler and queue must be set by then,
  // since an answer that finds neither is dropped.
  request->setDelegate(weak_from_this());
  request->start();
}

void APMProductsRequest::productsRequest(const std::shared_ptr<os::storekit::SKProductsRequest>&,
                                         const os::storekit::SKProductsResponse& response) {
  std::lock_guard lock(mutex_);
  if (!completionHandler_ || !queue_) return;
  APMProductMap products;
  for (const auto& product : response.products) {
    if (product && !product->productIdentifier().empty()) {
      products[product->productIdentifier()] = product;
    }
  }
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(),
                                response.invalidProductIdentifiers.end());
  auto self = self_;
  queue_->async([self, products = std::move(products), invalid = std::move(invalid)] {
    APMProductsHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      // Copied out so the handler runs without the mutex. If both callbacks queued a block, the
      // later one on a serial queue finds the handler already cleared and calls nothing.
      handler = self->completionHandler_;
    }
    if (handler) handler(products, invalid, nullptr);
    self->clearInstance();
  });
}

void APMProductsRequest::request(const std::shared_ptr<os::storekit::SKProductsRequest>&,
                                 const os::ErrorPtr& error) {
  std::lock_guard lock(mutex_);
  if (!completionHandler_ || !queue_) return;
  auto self = self_;
  queue_->async([self, error] {
    APMProductsHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->completionHandler_;
    }
    if (handler) handler({}, {}, error);
    self->clearInstance();
  });
}

// Ends the self-ownership. The caller must hold its own reference, as the queued blocks do, or
// dropping self_ could destroy the mutex while it is locked.
void APMProductsRequest::clearInstance() {
  std::lock_guard lock(mutex_);
  productsRequest_.reset();
  completionHandler_ = nullptr;
  queue_.reset();
  self_.reset();
}

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::sharedInstance() {
  static const auto& instance = *new auto(std::make_shared<APMInAppPurchaseProductCache>());
  return instance;
}

APMInAppPurchaseProductCache::APMInAppPurchaseProductCache()
    : lockQueue_(os::dispatch::Queue::serial("com.rarivu.measurement.InAppPurchaseProductCache")) {}

os::storekit::SKProductPtr APMInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& identifier) {
  os::storekit::SKProductPtr product;
  lockQueue_->sync([&] {
    auto it = validProducts_.find(identifier);
    if (it != validProducts_.end()) product = it->second;
  });
  return product;
}

size_t APMInAppPurchaseProductCache::countForTesting() {
  size_t count = 0;
  lockQueue_->sync([&] { count = validProducts_.size() + invalidProductIdentifiers_.size(); });
  return count;
}

void APMInAppPurchaseProductCache::requestProducts(const std::set<std::string>& identifiers,
                                                   const os::dispatch::QueuePtr& queue,
                                                   APMProductsHandler handler) {
  if (!queue || !handler) return;
  // The lambda holds a bare this, so the cache must outlive the request.
  APMProductsRequest::requestProducts(
      identifiers, lockQueue_,
      [this, queue, handler](const APMProductMap& found, const std::set<std::string>& invalid,
                             const os::ErrorPtr& error) {
        // An identifier that changes sides between two answers is removed from its old side.
        for (const auto& [id, product] : found) validProducts_[id] = product;
        for (const auto& id : invalid) validProducts_.erase(id);
        invalidProductIdentifiers_.insert(invalid.begin(), invalid.end());
        for (const auto& [id, product] : found) invalidProductIdentifiers_.erase(id);
        // With 98 entries held and 5 new ones, 103 is over the limit and just the 5 remain. An
        // answer larger than 100 is kept whole.
        if (validProducts_.size() + invalidProductIdentifiers_.size() > 100) {
          validProducts_ = found;
          invalidProductIdentifiers_ = invalid;
        }
        // Leaving the lock queue before the handler runs lets it look products up in the cache;
        // that lookup waits on the lock queue and would deadlock if made from it.
        queue->async([handler, found, invalid, error] { handler(found, invalid, error); });
      });
}
