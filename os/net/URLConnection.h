// os::net::URLConnection: the platform's older, delegate-based URL
// connection, and its synchronous send.
//
// What a caller may rely on:
//  - A connection sends one request (with the default session
//    configuration's TLS trust: always verified, chain and host name) and
//    reports to its delegate, in this order: willSendRequest for each
//    redirect, didReceiveResponse, didReceiveData (zero or more chunks), then
//    didFinishLoading; or didFailWithError (with an NSURLErrorDomain error)
//    in place of the last steps. Exactly one of didFinishLoading and
//    didFailWithError ends a connection that is not cancelled.
//  - Redirects (301, 302, 303, 307, 308 with a Location) are followed: the
//    delegate sees the proposed request and may change it, or answer nullopt
//    to stop, in which case the 3xx answer is delivered as the response.
//    303, and 301/302 of a POST, continue as GET without a body. More than
//    16 redirects fail with kURLErrorHTTPTooManyRedirects.
//  - Delegate calls run on the run loop the connection is scheduled in (by
//    default the run loop of the thread that starts it; a loop nobody runs
//    delivers nothing), or on the delegate queue when one was set before the
//    start.
//  - The connection holds its delegate strongly until it has finished,
//    failed or been cancelled, and keeps itself alive while it runs.
//  - cancel() stops the transfer; no delegate call follows, not even one
//    already on its way to the run loop.
//  - Authentication challenges are not forwarded: trust is always decided by
//    the default handling.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/net/URLSession.h"

namespace os::net {

class URLConnection;

class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;
  // A redirect answer arrived; `request` is the request the connection would
  // send next. The default follows it unchanged.
  virtual std::optional<URLRequest> willSendRequest(URLConnection& connection,
                                                    const URLRequest& request,
                                                    const HTTPURLResponsePtr& redirectResponse) {
    return request;
  }
  virtual void didReceiveResponse(URLConnection& connection, const HTTPURLResponsePtr& response) {}
  virtual void didReceiveData(URLConnection& connection, const std::string& data) {}
  virtual void didFinishLoading(URLConnection& connection) {}
  virtual void didFailWithError(URLConnection& connection, const os::ErrorPtr& error) {}
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
 public:
  // A new connection for `request`. With `startImmediately` it starts at
  // once, scheduled in the calling thread's run loop.
  static std::shared_ptr<URLConnection> make(const URLRequest& request,
                                             std::shared_ptr<URLConnectionDelegate> delegate,
                                             bool startImmediately = false);
  // Sends `request`, following redirects, and waits for the answer: the body,
  // with *response set; on failure "" with *error set (and *response null).
  // Either pointer may be null. Must not be called where the answer cannot
  // arrive (it needs no run loop, but blocks the calling thread).
  static std::string sendSynchronousRequest(const URLRequest& request, HTTPURLResponsePtr* response,
                                            os::ErrorPtr* error);

  // Before start(): where delegate calls run.
  void scheduleInRunLoop(os::dispatch::RunLoop& runLoop);
  void setDelegateQueue(os::dispatch::QueuePtr queue);
  // Starts the transfer; later calls do nothing.
  void start();
  void cancel();

  const URLRequest& originalRequest() const { return original_; }
  // The request being sent now (after redirects, the last one).
  URLRequest currentRequest() const;

  URLConnection(const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate);

 private:
  void send(const URLRequest& request);
  void answered(std::string data, HTTPURLResponsePtr response, os::ErrorPtr error);
  void finishOnLoop(std::string data, const HTTPURLResponsePtr& response);
  void post(os::dispatch::Block block);
  std::shared_ptr<URLConnectionDelegate> delegateIfRunning();
  void release();

  const URLRequest original_;
  mutable std::mutex mu_;
  URLRequest current_;
  std::shared_ptr<URLConnectionDelegate> delegate_;
  std::weak_ptr<os::dispatch::RunLoop> loop_;
  bool loopChosen_ = false;
  os::dispatch::QueuePtr delegateQueue_;
  bool started_ = false;
  bool ended_ = false;
  int redirects_ = 0;
  std::shared_ptr<URLSessionDataTask::Core> transfer_;
  std::shared_ptr<URLConnection> keepAlive_;
};

}  // namespace os::net
