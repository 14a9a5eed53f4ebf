#include "os/storekit/SKProductsRequest.h"

#include <atomic>

#include "os/dispatch/Dispatch.h"

namespace os::storekit {

namespace {
std::mutex gResponderMutex;
// Never destroyed: threads may still use it while the process exits.
SKProductsRequest::Responder& gResponder() {
  static auto* p = new SKProductsRequest::Responder;
  return *p;
}
}  // namespace

std::shared_ptr<SKProductsRequest> SKProductsRequest::make(std::set<std::string> ids) {
  if (ids.empty()) return nullptr;
  return std::make_shared<SKProductsRequest>(std::move(ids));
}

void SKProductsRequest::setResponder(Responder responder) {
  std::lock_guard lock(gResponderMutex);
  gResponder() = std::move(responder);
}

void SKProductsRequest::setDelegate(std::weak_ptr<SKProductsRequestDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void SKProductsRequest::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

void SKProductsRequest::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  Responder responder;
  {
    std::lock_guard lock(gResponderMutex);
    responder = gResponder();
  }
  auto self = shared_from_this();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Answer answer = [self, answered](const SKProductsResponse& response, const os::ErrorPtr& error) {
    if (answered->exchange(true)) return;
    os::dispatch::Queue::global()->async([self, response, error] {
      std::shared_ptr<SKProductsRequestDelegate> delegate;
      {
        std::lock_guard lock(self->mutex_);
        if (self->cancelled_) return;
        delegate = self->delegate_.lock();
      }
      if (!delegate) return;
      if (error) {
        delegate->request(self, error);
      } else {
        delegate->productsRequest(self, response);
      }
    });
  };
  os::dispatch::Queue::global()->async([self, responder, answer] {
    if (!responder) {
      answer({}, os::makeError(kSKErrorDomain, 0));
      return;
    }
    responder(self->ids_, answer);
  });
}

}  // namespace os::storekit
