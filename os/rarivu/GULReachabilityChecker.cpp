#include "os/rarivu/GULReachabilityChecker.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Registry {
  std::mutex mu;
  // Serialises deliveries with removal, so a removed observer is never
  // called after removeObserver() returns (unless removed from inside its
  // own delivery).
  std::recursive_mutex delivery;
  bool reachable = true;
  uint64_t nextToken = 1;
  std::map<uint64_t, std::shared_ptr<GULReachabilityChecker::Observer>> observers;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the process
  return *r;
}

}  // namespace

bool GULReachabilityChecker::isReachable() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.reachable;
}

void GULReachabilityChecker::setReachable(bool reachable) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> delivering(r.delivery);
  std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> toCall;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.reachable == reachable) return;
    r.reachable = reachable;
    toCall.assign(r.observers.begin(), r.observers.end());
  }
  for (auto& [token, observer] : toCall) {
    {
      std::lock_guard<std::mutex> lock(r.mu);
      if (!r.observers.count(token)) continue;  // removed by an earlier observer
    }
    (*observer)(reachable);
  }
}

uint64_t GULReachabilityChecker::addObserver(Observer observer) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  uint64_t token = r.nextToken++;
  r.observers[token] = std::make_shared<Observer>(std::move(observer));
  return token;
}

void GULReachabilityChecker::removeObserver(uint64_t token) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> delivering(r.delivery);
  std::lock_guard<std::mutex> lock(r.mu);
  r.observers.erase(token);
}
