// Test support: a resolver that holds every lookup of one host until
// release(), as a slow or hung system resolver would, then answers as the
// process's resolver. Other hosts answer at once. It counts the lookups of
// the held host and the most of them under way at one time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "os/net/HostResolver.h"

namespace morvi_test {

class HoldingResolver final : public os::net::HostResolver {
 public:
  explicit HoldingResolver(std::string heldHost) : heldHost_(std::move(heldHost)) {}

  std::vector<std::string> resolve(const std::string& host, os::ErrorPtr* error) override {
    if (host == heldHost_) {
      std::unique_lock<std::mutex> g(mu_);
      ++lookups_;
      most_ = std::max(most_, ++inLookup_);
      cv_.wait(g, [this] { return released_; });
      --inLookup_;
    }
    return os::net::HostResolver::process()->resolve(host, error);
  }

  // Lets every held lookup, and every later one, go on.
  void release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Lookups of the held host being held now.
  int inLookup() const {
    std::lock_guard<std::mutex> g(mu_);
    return inLookup_;
  }
  // Lookups of the held host so far.
  int lookups() const {
    std::lock_guard<std::mutex> g(mu_);
    return lookups_;
  }
  // The most lookups of the held host that were under way at one time.
  int most() const {
    std::lock_guard<std::mutex> g(mu_);
    return most_;
  }

 private:
  const std::string heldHost_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int lookups_ = 0, inLookup_ = 0, most_ = 0;
};

}  // namespace morvi_test
