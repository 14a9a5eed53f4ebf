/*
 * Runs one URL request per Connection object and reports its outcome through a completion block on
 * a queue. create() posts start() to the tracker thread, the delegate callbacks gather the
 * response and body under mu_, and the paths that end a request, including cancel() and dry run,
 * meet in finish(). finished_ decides which of them delivers the block, and the shared
 * dryRunSwitch decides in start() whether the network is used.
 */
#include "Analytics/Library/RORUREZudidozize.h"

#include <atomic>
#include <mutex>

#include "Analytics/Library/ZORThread.h"
#include "os/net/URLConnection.h"

namespace {

std::atomic<bool> dryRunSwitch{false};

class Connection final : public ZORURLConnection,
                         public os::net::URLConnectionDelegate,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(os::net::URLRequest request, os::dispatch::QueuePtr queue,
             ZORConnectionCompletion handler)
      : request_(std::move(request)), queue_(std::move(queue)), handler_(std::move(handler)) {}

  // On the tracker thread.
  void start() {
    auto connection = os::net::URLConnection::make(request_, shared_from_this(), false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;  // cancelled before it started
      connection_ = connection;
    }
    // The switch is read once per request, here, so a later change does not touch a request that
    // has passed this point.
    if (!dryRunSwitch.load()) {
      connection->start();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto response = std::make_shared<os::net::HTTPURLResponse>();
      response->statusCode = 200;
      response_ = response;
      data_.clear();
    }
    finish(nullptr);
  }

  void cancel() override {
    std::shared_ptr<os::net::URLConnection> connection;
    {
      std::lock_guard<std::mutex> lock(mu_);
      data_.clear();
      connection = connection_;
    }
    // Called without mu_: the lock is not recursive, and a delegate callback made from inside
    // cancel() would take it again.
    if (connection) connection->cancel();
    finish(nullptr);
  }

  void didReceiveResponse(os::net::URLConnection&,
                          const os::net::HTTPURLResponsePtr& response) override {
    std::lock_guard<std::mutex> lock(mu_);
    response_ = response;
    // Each response starts the body afresh, so after a redirect response and then a 200 only the
    // 200's body is left.
    data_.clear();
  }
  void didReceiveData(os::net::URLConnection&, const std::string& data) override {
    std::lock_guard<std::mutex> lock(mu_);
    data_ += data;
  }
  void didFinishLoading(os::net::URLConnection&) override { finish(nullptr); }
  void didFailWithError(os::net::URLConnection&, const os::ErrorPtr& error) override {
    finish(error);
  }

 private:
  // The block runs once, on its queue, with what was collected by then.
  void finish(os::ErrorPtr error) {
    ZORConnectionCompletion handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
      // Set under the same lock as the test, so when cancel() races with didFinishLoading() one of
      // them takes the handler and the other returns above.
      finished_ = true;
      connection_.reset();
      handler = std::move(handler_);
    }
    if (!handler) return;
    auto self = shared_from_this();
    // self keeps the object alive until the block has run, even if the caller has dropped its
    // pointer. The body is read when the block runs, so a cancel() that comes in between still
    // empties it.
    queue_->async([self, handler, error] {
      os::net::HTTPURLResponsePtr response;
      std::string data;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        response = self->response_;
        data = self->data_;
      }
      handler(response, std::move(data), error);
    });
  }

  const os::net::URLRequest request_;
  const os::dispatch::QueuePtr queue_;
  std::mutex mu_;
  ZORConnectionCompletion handler_;
  std::shared_ptr<os::net::URLConnection> connection_;
  os::net::HTTPURLResponsePtr response_;
  std::string data_;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<ZORURLConnection> RORUREZudidozize::create(const os::net::URLRequest& request,
                                                           os::dispatch::QueuePtr completionQueue,
                                                           ZORConnectionCompletion handler) {
  // A null queue means the main queue.
  auto connection = std::make_shared<Connection>(
      request, completionQueue ? std::move(completionQueue) : os::dispatch::Queue::main(),
      std::move(handler));
  ZORThread::perform([connection] { connection->start(); }, false);
  return connection;
}

void RORUREZudidozize::setDryRun(bool dryRun) {
  dryRunSwitch.store(dryRun);
}

bool RORUREZudidozize::dryRun() {
  return dryRunSwitch.load();
}

ZORURLConnectionClass RORUREZudidozize::connectionClass() {
  return ZORURLConnectionClass{&RORUREZudidozize::create, &RORUREZudidozize::setDryRun};
}
