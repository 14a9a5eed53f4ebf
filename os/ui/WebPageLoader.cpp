/*
 * Loads a page as a chain of single requests. load() starts hop(), which asks the owner, checks
 * the URL, and sends a request whose answer either calls hop() again for a redirect or finishes
 * the load. generation_ ties these steps together: each load carries its own number, and a step
 * whose number is no longer current stops without calling back.
 */
#include "os/ui/WebPageLoader.h"

#include "os/dispatch/Dispatch.h"
#include "os/foundation/URLComponents.h"
#include "os/net/URLSession.h"

namespace os::ui {

void WebPageLoader::load(const std::string& url) {
  cancel();
  loading_ = true;
  uint64_t generation = ++generation_;
  hop(url, 0, generation);
}

void WebPageLoader::cancel() {
  // Raised before the task is cancelled, so an answer that the cancellation itself triggers is
  // already out of date and stays silent.
  ++generation_;
  loading_ = false;
  if (task_) task_->cancel();
  task_.reset();
}

void WebPageLoader::fail(const os::ErrorPtr& error, uint64_t generation) {
  if (generation != generation_) return;
  loading_ = false;
  task_.reset();
  if (didFail) didFail(error);
}

void WebPageLoader::hop(const std::string& url, int hops, uint64_t generation) {
  if (generation != generation_) return;
  current_ = url;
  if (shouldLoad && !shouldLoad(url)) {
    fail(os::net::makeURLError(os::net::kURLErrorCancelled, url), generation);
    return;
  }
  if (generation != generation_) return;  // the owner cancelled from shouldLoad
  auto parts = os::URLComponents::parse(url);
  if (!parts) {
    fail(os::net::makeURLError(os::net::kURLErrorBadURL, url), generation);
    return;
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    if (otherScheme) {
      // Cleared before the callback, so the owner sees the load as over and can start another from
      // inside it.
      loading_ = false;
      otherScheme(url);
      return;
    }
    fail(os::net::makeURLError(os::net::kURLErrorUnsupportedURL, url), generation);
    return;
  }
  // The first URL is hop 0, so hops 0 to 20 may be fetched and the 21st redirect fails, after
  // shouldLoad() has been asked about it.
  if (hops > kMaximumHops) {
    fail(os::net::makeURLError(os::net::kURLErrorHTTPTooManyRedirects, url), generation);
    return;
  }
  if (!session_) {
    session_ = os::net::URLSession::sessionWithConfiguration(
        os::net::URLSessionConfiguration::ephemeralSessionConfiguration(),
        os::dispatch::Queue::main());
  }
  os::net::URLRequest request;
  request.url = url;
  // The loader must be owned by a shared_ptr, or this is empty and the answer is dropped.
  std::weak_ptr<WebPageLoader> weak = weak_from_this();
  task_ = session_->dataTaskWithRequest(
      request, [weak, url, hops, generation](std::string data, os::net::HTTPURLResponsePtr response,
                                             os::ErrorPtr error) {
        auto self = weak.lock();
        if (!self || generation != self->generation_) return;
        if (error) {
          self->fail(error, generation);
          return;
        }
        if (response->statusCode >= 300 && response->statusCode < 400) {
          // A 3xx answer without a Location, such as 304, falls through and is delivered as the
          // page.
          if (auto location = response->valueForHTTPHeaderField("Location")) {
            if (auto next = os::URLComponents::resolve(url, *location)) {
              self->hop(*next, hops + 1, generation);
              return;
            }
            self->fail(os::net::makeURLError(os::net::kURLErrorBadServerResponse, url), generation);
            return;
          }
        }
        self->loading_ = false;
        self->task_.reset();
        if (self->didFinish) self->didFinish(Page{url, response->statusCode, std::move(data)});
      });
  task_->resume();
}

}  // namespace os::ui
