/*
 * Carries one URL request through its redirects and reports the outcome to a delegate. Starting
 * fixes where callbacks run and sends the first transfer; each transfer's completion then leads to
 * a proposed redirect, an error or a delivered response. Delegate calls are posted to the delegate
 * queue or run loop, and the state is checked again there because a cancel may have come in
 * between. One mutex guards that state, and the connection holds a reference to itself from start
 * until it finishes, fails or is cancelled.
 */
#include "os/net/URLConnection.h"

#include <curl/curl.h>

#include "os/net/detail/Ascii.h"
#include "os/net/detail/TaskCore.h"
#include "os/net/detail/TransferEngine.h"

namespace os::net {
namespace {

constexpr int kMaxRedirects = 16;

// Other 3xx codes, such as 304, are delivered to the delegate as ordinary responses.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against `base`; nullopt when either does not parse.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  std::optional<std::string> out;
  // Setting a second URL on the same handle resolves it against the first: base path "/x/y" with
  // location "z" gives "/x/z", while an absolute location replaces the base.
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      // Copies the text, which belongs to curl and is freed on the next line.
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(url);
  return out;
}

// The request a redirect leads to, as the platform rewrites it.
URLRequest redirected(const URLRequest& sent, const std::string& url, int status) {
  URLRequest next = sent;
  next.url = url;
  // A 303 turns every method but HEAD into GET; 301 and 302 do so only for POST, so a PUT answered
  // with 302 stays a PUT. 307 and 308 keep method and body.
  const bool toGet = status == 303 ? sent.httpMethod != "HEAD"
                                   : (status == 301 || status == 302) && sent.httpMethod == "POST";
  if (toGet) {
    next.httpMethod = "GET";
    next.httpBody.clear();
    // These headers described the body just cleared and would be wrong on the GET.
    std::erase_if(next.allHTTPHeaderFields, [](const auto& field) {
      return detail::asciiEqualsIgnoringCase(field.first, "Content-Type") ||
             detail::asciiEqualsIgnoringCase(field.first, "Content-Length");
    });
  }
  return next;
}

// Collects what a synchronous send needs.
class WaitingDelegate : public URLConnectionDelegate {
 public:
  void didReceiveResponse(URLConnection&, const HTTPURLResponsePtr& r) override {
    response = r;
    data.clear();
  }
  void didReceiveData(URLConnection&, const std::string& chunk) override { data += chunk; }
  void didFinishLoading(URLConnection&) override { done.signal(); }
  void didFailWithError(URLConnection&, const os::ErrorPtr& e) override {
    error = e;
    response = nullptr;
    data.clear();
    // Signalled last, because the waiting thread reads the other fields without a lock as soon as
    // it wakes.
    done.signal();
  }

  HTTPURLResponsePtr response;
  std::string data;
  os::ErrorPtr error;
  os::dispatch::Semaphore done;
};

}  // namespace

URLConnection::URLConnection(const URLRequest& request,
                             std::shared_ptr<URLConnectionDelegate> delegate)
    : original_(request), current_(request), delegate_(std::move(delegate)) {}

std::shared_ptr<URLConnection> URLConnection::make(const URLRequest& request,
                                                   std::shared_ptr<URLConnectionDelegate> delegate,
                                                   bool startImmediately) {
  auto connection = std::make_shared<URLConnection>(request, std::move(delegate));
  if (startImmediately) connection->start();
  return connection;
}

std::string URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                  HTTPURLResponsePtr* response,
                                                  os::ErrorPtr* error) {
  auto waiting = std::make_shared<WaitingDelegate>();
  auto connection = make(request, waiting);
  // The caller's thread is about to block, so its run loop could not deliver the callbacks; a
  // queue of its own can.
  connection->setDelegateQueue(os::dispatch::Queue::serial("os.net.connection.synchronous"));
  connection->start();
  waiting->done.wait();
  if (response != nullptr) *response = waiting->response;
  if (error != nullptr) *error = waiting->error;
  return waiting->error ? std::string() : waiting->data;
}

void URLConnection::scheduleInRunLoop(os::dispatch::RunLoop& runLoop) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  loop_ = runLoop.weakHandle();
  // Recorded separately, because a weak pointer to a loop that has gone looks the same as one
  // never set.
  loopChosen_ = true;
}

void URLConnection::setDelegateQueue(os::dispatch::QueuePtr queue) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  delegateQueue_ = std::move(queue);
}

void URLConnection::start() {
  URLRequest request;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection cancelled before its start stays unsent.
    if (started_ || ended_) return;
    started_ = true;
    if (!loopChosen_ && !delegateQueue_) loop_ = os::dispatch::RunLoop::current().weakHandle();
    // Needs the connection to be owned by a shared_ptr, as make() arranges. The reference to
    // itself lets a caller drop its own pointer while the transfer runs.
    keepAlive_ = shared_from_this();
    // Copied so that send(), which takes mu_ itself, can be called after the lock is released.
    request = current_;
  }
  send(request);
}

void URLConnection::cancel() {
  std::shared_ptr<URLSessionDataTask::Core> transfer;
  std::shared_ptr<URLConnectionDelegate> delegate;
  std::shared_ptr<URLConnection> self;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    transfer = std::move(transfer_);
    delegate = std::move(delegate_);
    // Moved out rather than reset here, since dropping the last reference under the lock would
    // destroy mu_ while it is held.
    self = std::move(keepAlive_);
  }
  if (transfer) transfer->cancel();
  // The delegate and the connection itself are let go here, outside the lock.
}

URLRequest URLConnection::currentRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void URLConnection::send(const URLRequest& request) {
  auto core = std::make_shared<URLSessionDataTask::Core>();
  core->request = request;
  static const auto configuration = std::make_shared<const URLSessionConfiguration>(
      URLSessionConfiguration::defaultSessionConfiguration());
  core->configuration = configuration;
  // The answer hops to the delegate's run loop or queue from here.
  core->queue = os::dispatch::Queue::global();
  // The connection owns the core through transfer_, so a strong capture in its completion would
  // make the two keep each other alive.
  std::weak_ptr<URLConnection> weak = weak_from_this();
  core->setCompletion([weak](std::string data, HTTPURLResponsePtr response, os::ErrorPtr error) {
    if (auto self = weak.lock()) self->answered(std::move(data), std::move(response), error);
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the lock that stores transfer_, so either this send stops here or cancel()
    // finds the core.
    if (ended_) return;
    current_ = request;
    transfer_ = core;
  }
  core->resume();
}

void URLConnection::answered(std::string data, HTTPURLResponsePtr response, os::ErrorPtr error) {
  if (!error && isRedirect(response->statusCode)) {
    URLRequest sent = currentRequest();
    auto location = response->valueForHTTPHeaderField("Location");
    auto target = location ? resolve(response->url.empty() ? sent.url : response->url, *location)
                           : std::nullopt;
    // A redirect status without a usable Location falls through and is delivered as the final
    // response.
    if (target) {
      int redirects;
      {
        std::lock_guard<std::mutex> lock(mu_);
        redirects = ++redirects_;
      }
      // The count includes this redirect: the 16th is followed, the 17th becomes an error.
      if (redirects > kMaxRedirects) {
        error = makeURLError(kURLErrorHTTPTooManyRedirects, sent.url);
      } else {
        URLRequest proposed = redirected(sent, *target, response->statusCode);
        post([self = shared_from_this(), proposed = std::move(proposed), response,
              data = std::move(data)]() mutable {
          auto delegate = self->delegateIfRunning();
          if (!delegate) return;
          auto next = delegate->willSendRequest(*self, proposed, response);
          if (!self->delegateIfRunning()) return;  // cancelled from the callback
          // A delegate may return an altered request, which is sent as it stands; nullopt delivers
          // the 3xx response and its body instead.
          if (next) {
            self->send(*next);
          } else {
            self->finishOnLoop(std::move(data), response);
          }
        });
        return;
      }
    }
  }
  if (error) {
    post([self = shared_from_this(), error] {
      auto delegate = self->delegateIfRunning();
      if (!delegate) return;
      // Released before the callback, so the connection has already ended when the delegate hears
      // of it and a cancel() from there does nothing. The local pointer keeps the delegate alive
      // for the call.
      self->release();
      delegate->didFailWithError(*self, error);
    });
    return;
  }
  post([self = shared_from_this(), data = std::move(data), response]() mutable {
    self->finishOnLoop(std::move(data), response);
  });
}

// Runs where delegate calls belong. Each callback may cancel the connection, so the state is
// tested again before the next one; an empty body skips didReceiveData.
void URLConnection::finishOnLoop(std::string data, const HTTPURLResponsePtr& response) {
  auto delegate = delegateIfRunning();
  if (!delegate) return;
  delegate->didReceiveResponse(*this, response);
  if (!data.empty()) {
    if (!delegateIfRunning()) return;
    delegate->didReceiveData(*this, data);
  }
  if (!delegateIfRunning()) return;
  release();
  delegate->didFinishLoading(*this);
}

// A delegate queue takes precedence over a run loop. The target is copied under the lock but used
// outside it, because the blocks posted here lock mu_ themselves.
void URLConnection::post(os::dispatch::Block block) {
  os::dispatch::QueuePtr queue;
  std::shared_ptr<os::dispatch::RunLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue = delegateQueue_;
    if (!queue) loop = loop_.lock();
  }
  if (queue) {
    queue->async(std::move(block));
  } else if (loop) {
    loop->perform(std::move(block));
  } else {
    release();  // its run loop is gone: nobody will ever hear of it
  }
}

// Hands out a strong reference, so the delegate outlives a cancel() made during its own callback;
// nullptr tells the caller to stop.
std::shared_ptr<URLConnectionDelegate> URLConnection::delegateIfRunning() {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_ ? nullptr : delegate_;
}

void URLConnection::release() {
  // Declared outside the locked scope so that the references die after mu_ is unlocked; either
  // destructor may run other code or destroy the mutex.
  std::shared_ptr<URLConnectionDelegate> delegate;
  std::shared_ptr<URLConnection> self;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    transfer_ = nullptr;
    delegate = std::move(delegate_);
    self = std::move(keepAlive_);
  }
}

}  // namespace os::net
