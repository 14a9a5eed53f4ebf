/*
 * Runs a unit of work once and tells others as its state moves from waiting to executing to
 * finished, or to cancelled. State changes are wrapped in a will/did pair that calls the
 * observers; the did half for finishing, readiness or cancellation also calls the state listeners.
 * Dependencies and waiters are built on those listeners: when B finishes, an A that depends on B
 * notifies its own listeners, which can then ask isReady() again. Methods lock mu_ again while
 * their caller on the same thread holds it, so it has to be a recursive mutex.
 */
#include "os/dispatch/Operation.h"

#include <algorithm>
#include <thread>

#include "os/dispatch/Internal.h"

namespace os::dispatch {

Operation::Operation() = default;
Operation::~Operation() = default;

void Operation::start() {
  // A cancelled operation still becomes finished, without running main(), so that its dependents
  // and waiters are released.
  if (isCancelled()) {
    std::lock_guard lock(mu_);
    willChangeValueForKey("isFinished");
    finished_ = true;
    didChangeValueForKey("isFinished");
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Test and set share one lock, so of two threads calling start() only one gets to main().
    if (executing_ || finished_) return;
    willChangeValueForKey("isExecuting");
    executing_ = true;
    didChangeValueForKey("isExecuting");
  }
  main();
  std::lock_guard lock(mu_);
  willChangeValueForKey("isExecuting");
  // Both flags change under one lock: another thread can't see the operation as neither executing
  // nor finished, though observers called in between can.
  executing_ = false;
  didChangeValueForKey("isExecuting");
  willChangeValueForKey("isFinished");
  finished_ = true;
  didChangeValueForKey("isFinished");
}

void Operation::cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    willChangeValueForKey("isCancelled");
    willChangeValueForKey("isReady");
    // Only the flag changes here; a main() already running goes on unless it checks isCancelled()
    // itself.
    cancelled_ = true;
    didChangeValueForKey("isReady");
    didChangeValueForKey("isCancelled");
  }
}

bool Operation::isCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Operation::isExecuting() const {
  std::lock_guard lock(mu_);
  return executing_;
}

bool Operation::isFinished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool Operation::isReady() const {
  std::vector<std::shared_ptr<Operation>> dependencies;
  {
    std::lock_guard lock(mu_);
    // Cancelling overrides unfinished dependencies, so the operation can be started and reach its
    // finished state.
    if (cancelled_) return true;
    dependencies = dependencies_;
  }
  return std::all_of(dependencies.begin(), dependencies.end(),
                     [](const auto& d) { return d->isFinished(); });
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation || operation.get() == this) return;
  {
    std::lock_guard lock(mu_);
    if (std::find(dependencies_.begin(), dependencies_.end(), operation) != dependencies_.end()) {
      return;
    }
    dependencies_.push_back(operation);
  }
  // Our readiness follows the dependency's end.
  std::weak_ptr<Operation> weak = weak_from_this();
  // Weak, because this operation already owns the dependency through dependencies_; a strong
  // pointer back would make a cycle.
  operation->addStateListener([weak] {
    if (auto self = weak.lock()) self->notifyListeners();
  });
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  {
    std::lock_guard lock(mu_);
    std::erase(dependencies_, operation);
  }
  notifyListeners();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  std::lock_guard lock(mu_);
  return dependencies_;
}

void Operation::setCompletionBlock(Block block) {
  std::lock_guard lock(mu_);
  completion_ = std::move(block);
}

Block Operation::completionBlock() const {
  std::lock_guard lock(mu_);
  return completion_;
}

void Operation::setName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

std::string Operation::name() const {
  std::lock_guard lock(mu_);
  return name_;
}

void Operation::waitUntilFinished() {
  auto done = std::make_shared<Semaphore>();
  std::weak_ptr<Operation> weak = weak_from_this();
  // Listening starts before the check below, so an end that falls between the two still signals.
  // Listeners also run for other changes, hence the isFinished() test.
  addStateListener([done, weak] {
    auto self = weak.lock();
    if (self && self->isFinished()) done->signal();
  });
  if (!isFinished()) done->wait();
}

uint64_t Operation::addObserver(Observer observer) {
  std::lock_guard lock(mu_);
  const uint64_t token = nextToken_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void Operation::removeObserver(uint64_t token) {
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void Operation::willChangeValueForKey(const std::string& key) {
  std::vector<std::pair<uint64_t, Observer>> observers;
  {
    std::lock_guard lock(mu_);
    // Observers run from a copy, so they may add or remove observers during the call.
    observers = observers_;
  }
  for (auto& [token, observer] : observers) observer(*this, key, true);
}

void Operation::didChangeValueForKey(const std::string& key) {
  std::vector<std::pair<uint64_t, Observer>> observers;
  {
    std::lock_guard lock(mu_);
    observers = observers_;
  }
  for (auto& [token, observer] : observers) observer(*this, key, false);
  if (key == "isFinished") {
    finishedChanged();
  } else if (key == "isReady" || key == "isCancelled") {
    notifyListeners();
  }
}

void Operation::addStateListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void Operation::finishedChanged() {
  Block completion;
  {
    std::lock_guard lock(mu_);
    if (!isFinished() || completionRan_) {
      completion = nullptr;
    } else {
      // Set even when no block is stored: a completion block given after the end doesn't run.
      completionRan_ = true;
      completion = std::move(completion_);
      completion_ = nullptr;
    }
  }
  if (completion) {
    // Counted before posting, so that a wait for idleness can't slip in before the pool runs the
    // block.
    detail::activityAdd(1);
    detail::poolPost([self = shared_from_this(), completion = std::move(completion)] {
      {
        detail::CountedScope counted;
        completion();
      }
      detail::activitySub(1);
    });
  }
  notifyListeners();
}

void Operation::notifyListeners() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = listeners_;
  }
  for (auto& listener : listeners) listener();
}

std::shared_ptr<BlockOperation> BlockOperation::make(Block block) {
  // Shared ownership is needed: finishedChanged() calls shared_from_this(), and listeners reach
  // the operation through weak pointers.
  return std::make_shared<BlockOperation>(std::move(block));
}

}  // namespace os::dispatch
