// SKProductsRequest: asks the store for the products of a set of
// identifiers; the answer goes to the request's delegate.
//
// What a caller may rely on:
//  - start() answers exactly once, asynchronously on the global queue: the
//    delegate's productsRequest() with the response, or its request() with an
//    error. The request keeps itself alive until it has answered; the
//    delegate is held weakly (a delegate gone by then hears nothing).
//  - The answer comes from the responder that a test or the local run sets
//    (setResponder); without one the request fails with the error domain
//    "SKErrorDomain", code 0 (unknown).
//  - A request without identifiers cannot be made (make() answers null).
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os/foundation/Error.h"
#include "os/storekit/SKProduct.h"

namespace os::storekit {

inline constexpr const char* kSKErrorDomain = "SKErrorDomain";

struct SKProductsResponse {
  std::vector<SKProductPtr> products;
  std::vector<std::string> invalidProductIdentifiers;
};

class SKProductsRequest;

class SKProductsRequestDelegate {
 public:
  virtual ~SKProductsRequestDelegate() = default;
  // productsRequest:didReceiveResponse:
  virtual void productsRequest(const std::shared_ptr<SKProductsRequest>& request,
                               const SKProductsResponse& response) = 0;
  // request:didFailWithError:
  virtual void request(const std::shared_ptr<SKProductsRequest>& request,
                       const os::ErrorPtr& error) = 0;
};

class SKProductsRequest : public std::enable_shared_from_this<SKProductsRequest> {
 public:
  // The store's side: gets the identifiers and answers once, with a response
  // or (response ignored) an error.
  using Answer = std::function<void(const SKProductsResponse&, const os::ErrorPtr&)>;
  using Responder = std::function<void(const std::set<std::string>&, Answer)>;

  static std::shared_ptr<SKProductsRequest> make(std::set<std::string> productIdentifiers);
  static void setResponder(Responder responder);

  const std::set<std::string>& productIdentifiers() const { return ids_; }
  void setDelegate(std::weak_ptr<SKProductsRequestDelegate> delegate);
  void start();
  void cancel();

  explicit SKProductsRequest(std::set<std::string> ids) : ids_(std::move(ids)) {}

 private:
  std::set<std::string> ids_;
  std::mutex mutex_;
  std::weak_ptr<SKProductsRequestDelegate> delegate_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace os::storekit
