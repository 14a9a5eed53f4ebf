/*
 * Holds one process-wide reachable flag and forwards its changes to callbacks on run loops. A
 * change passes from setReachable() through the observers, on the calling thread, to a block
 * queued on each scheduled object's run loop, which reads the callback only when it runs. The
 * delivery lock is taken before the switch's mu, and mu is released before an observer is called,
 * so observers may call back in.
 */
#include "os/net/NetworkReachability.h"

#include <map>
#include <mutex>
#include <vector>

namespace os::net {
namespace {

struct Switch {
  std::mutex mu;
  // Serialises deliveries with removal, so a removed observer is never
  // called after removeObserver() returns (unless removed from inside its
  // own delivery). Re-entrant by design: an observer may remove observers,
  // or change the switch, from inside its delivery.
  std::recursive_mutex delivery;
  bool reachable = true;
  // Starts at 1 because State uses token 0 for "not scheduled".
  uint64_t nextToken = 1;
  // Shared pointers keep an observer alive while it runs, even if it removes itself. Map order
  // makes delivery follow registration order.
  std::map<uint64_t, std::shared_ptr<NetworkReachability::Observer>> observers;
};

Switch& theSwitch() {
  static Switch* s = new Switch();  // lives for the process
  return *s;
}

}  // namespace

bool NetworkReachability::isReachable() {
  Switch& s = theSwitch();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.reachable;
}

void NetworkReachability::setReachable(bool reachable) {
  Switch& s = theSwitch();
  // Held through all the calls, so a change from another thread waits until this one is delivered.
  std::lock_guard<std::recursive_mutex> delivering(s.delivery);
  std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> toCall;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.reachable == reachable) return;
    s.reachable = reachable;
    // Works on a snapshot: an observer added during delivery is not called for this change.
    toCall.assign(s.observers.begin(), s.observers.end());
  }
  for (auto& [token, observer] : toCall) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.observers.count(token)) continue;  // removed by an earlier observer
    }
    (*observer)(reachable);
  }
}

uint64_t NetworkReachability::addObserver(Observer observer) {
  Switch& s = theSwitch();
  std::lock_guard<std::mutex> lock(s.mu);
  uint64_t token = s.nextToken++;
  s.observers[token] = std::make_shared<Observer>(std::move(observer));
  return token;
}

void NetworkReachability::removeObserver(uint64_t token) {
  Switch& s = theSwitch();
  std::lock_guard<std::recursive_mutex> delivering(s.delivery);
  std::lock_guard<std::mutex> lock(s.mu);
  s.observers.erase(token);
}

// Kept apart from the object so that observers and queued blocks can hold it weakly and find it
// gone after destruction.
struct NetworkReachability::State {
  std::mutex mu;
  Callback callback;
  // Not owned; the loop must stay alive while scheduled.
  os::dispatch::RunLoop* runLoop = nullptr;
  uint64_t token = 0;
};

NetworkReachability::NetworkReachability(std::string host)
    : host_(std::move(host)), s_(std::make_shared<State>()) {}

NetworkReachability::~NetworkReachability() {
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    token = s_->token;
    s_->token = 0;
    s_->runLoop = nullptr;
  }
  // Called without the state's lock: a delivery in progress holds the delivery lock and may want
  // the state's, so holding both here could deadlock.
  if (token) removeObserver(token);
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(const std::string& host) {
  if (host.empty()) return nullptr;
  return std::shared_ptr<NetworkReachability>(new NetworkReachability(host));
}

uint32_t NetworkReachability::flags() const {
  // The answer comes from the process-wide switch; the host plays no part.
  return isReachable() ? static_cast<uint32_t>(kReachable) : 0u;
}

bool NetworkReachability::setCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->callback = std::move(callback);
  return true;
}

bool NetworkReachability::scheduleWithRunLoop(os::dispatch::RunLoop& runLoop) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Scheduling again on the same loop succeeds without a second observer; another loop is
    // refused until unscheduled.
    if (s_->token) return s_->runLoop == &runLoop;
    s_->runLoop = &runLoop;
  }
  std::weak_ptr<State> weak = s_;
  uint64_t token = addObserver([weak](bool reachable) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->runLoop || !state->callback) return;
    const uint32_t flags = reachable ? static_cast<uint32_t>(kReachable) : 0u;
    // The flags are fixed at the time of the change, so going off and on again queues two blocks,
    // 0 and then kReachable.
    state->runLoop->perform([weak, flags] {
      auto s = weak.lock();
      if (!s) return;
      Callback callback;
      {
        std::lock_guard<std::mutex> l(s->mu);
        // Drops a block that was queued before unscheduling but runs after it.
        if (!s->token) return;
        callback = s->callback;
      }
      // Called outside the lock so the callback may replace itself or unschedule.
      if (callback) callback(flags);
    });
  });
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->token = token;
  return true;
}

bool NetworkReachability::unscheduleFromRunLoop(os::dispatch::RunLoop& runLoop) {
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->token || s_->runLoop != &runLoop) return false;
    token = s_->token;
    // Cleared before removal, so a delivery already under way queues nothing more.
    s_->token = 0;
    s_->runLoop = nullptr;
  }
  removeObserver(token);
  return true;
}

}  // namespace os::net
