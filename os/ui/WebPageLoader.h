// os::ui::WebPageLoader: the page loading shared by the web view and the
// browser view controller. It fetches a page with the URL session one hop at
// a time (redirects are not followed by the session), so its owner sees, and
// may refuse, every URL on the way.
//
// What a caller may rely on:
//  - load() asks shouldLoad() before each hop (the first URL too). A refused
//    hop ends the load with NSURLErrorDomain -999 (cancelled).
//  - An http(s) hop is fetched with GET; a 3xx answer with a Location moves
//    to the next hop (relative locations resolved against the current URL);
//    more than 20 hops fail with -1007. Any other answer is the page: the
//    load finishes with its URL, status and body.
//  - A hop of another scheme goes to otherScheme() when one is set (the load
//    then finishes without a page), else fails with -1002.
//  - Network failures end the load with the session's NSURLErrorDomain error.
//  - Every callback runs on the main queue; each load ends exactly once
//    (finished or failed) unless cancel() comes first, which ends it
//    silently. A new load() cancels the running one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/foundation/Error.h"

namespace os::net {
class URLSessionTask;
class URLSession;
}  // namespace os::net

namespace os::ui {

class WebPageLoader : public std::enable_shared_from_this<WebPageLoader> {
 public:
  struct Page {
    std::string url;
    int statusCode = 0;
    std::string body;
  };
  std::function<bool(const std::string& url)> shouldLoad;
  std::function<void(const std::string& url)> otherScheme;
  std::function<void(const Page& page)> didFinish;
  std::function<void(const os::ErrorPtr& error)> didFail;

  static constexpr int kMaximumHops = 20;

  void load(const std::string& url);
  void cancel();
  bool isLoading() const { return loading_; }
  const std::string& currentURL() const { return current_; }

 private:
  void hop(const std::string& url, int hops, uint64_t generation);
  void fail(const os::ErrorPtr& error, uint64_t generation);

  bool loading_ = false;
  uint64_t generation_ = 0;
  std::string current_;
  std::shared_ptr<os::net::URLSessionTask> task_;
  std::shared_ptr<os::net::URLSession> session_;
};

}  // namespace os::ui
