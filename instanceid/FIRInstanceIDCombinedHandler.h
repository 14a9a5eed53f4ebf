// FIRInstanceIDCombinedHandler: lets several callers wait for one
// asynchronous result. Each caller adds its handler; the combined handler,
// taken once and given to the operation, passes the result to every handler
// added before it was taken, in the order added. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "os/foundation/Error.h"

template <class Result>
class FIRInstanceIDCombinedHandler {
 public:
  using Handler = std::function<void(Result, os::ErrorPtr)>;

  void addHandler(Handler handler) {
    if (!handler) return;
    std::lock_guard lock(mu_);
    handlers_.push_back(std::move(handler));
  }
  Handler combinedHandler() {
    std::vector<Handler> copy;
    {
      std::lock_guard lock(mu_);
      copy = handlers_;
    }
    return [copy](Result result, os::ErrorPtr error) {
      for (const auto& h : copy) h(result, error);
    };
  }
  std::vector<Handler> handlers() const {
    std::lock_guard lock(mu_);
    return handlers_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Handler> handlers_;
};
