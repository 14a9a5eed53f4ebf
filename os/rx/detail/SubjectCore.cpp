/*
 * Fans values and one terminal event out to a list of keyed observers, with a mutex guarding the
 * list, the latest value and the stopped and disposed flags. State is changed or copied under the
 * lock and observers are called after it is released, so an observer may call back into the core.
 * The source and observer adapters at the end forward to a core they share ownership of.
 */
#include <algorithm>

#include "os/rx/detail/Core.h"

namespace os::rx::detail {

Disposable SubjectCore::subscribe(const ObserverPtr& observer) {
  std::shared_ptr<const void> replay;
  uint64_t key = 0;
  bool disposed = false;
  bool stopped = false;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (disposed_) {
      disposed = true;
    } else if (stopped_) {
      stopped = true;
      error = error_;
    } else {
      // Keys come from a counter, so an observer subscribed twice has two entries and disposing
      // one leaves the other.
      key = nextKey_++;
      observers_.emplace_back(key, observer);
      // Read under the same lock as the registration: an earlier value is in the replay, a later
      // one finds the observer in the list.
      replay = latest_;
    }
  }
  if (disposed) {
    observer->error(std::make_exception_ptr(DisposedError()));
    return Disposable();
  }
  if (stopped) {
    if (error) {
      observer->error(error);
    } else {
      observer->completed();
    }
    return Disposable();
  }
  if (replay) observer->next(replay.get());
  // The handle holds the core weakly, so it does not prolong its life; disposing after the core is
  // gone does nothing.
  std::weak_ptr<SubjectCore> weak = weak_from_this();
  return Disposable::create([weak, key] {
    if (auto core = weak.lock()) core->remove(key);
  });
}

void SubjectCore::remove(uint64_t key) {
  ObserverPtr removed;  // released outside the lock
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find_if(observers_.begin(), observers_.end(),
                         [key](const auto& item) { return item.first == key; });
  if (it != observers_.end()) {
    removed = std::move(it->second);
    observers_.erase(it);
  }
}

void SubjectCore::next(const void* value) {
  // Delivery walks a copy, so observers may subscribe or unsubscribe meanwhile; one removed during
  // the loop still gets this value.
  std::vector<ObserverPtr> snapshot;
  std::shared_ptr<const void> replaced;  // released outside the lock
  {
    std::lock_guard<std::mutex> l(mu_);
    if (disposed_ || stopped_) return;
    if (copy_) {
      replaced = std::move(latest_);
      latest_ = copy_(value);
    }
    snapshot.reserve(observers_.size());
    for (const auto& item : observers_) snapshot.push_back(item.second);
  }
  for (const auto& o : snapshot) o->next(value);
}

void SubjectCore::error(std::exception_ptr error) {
  end(std::move(error));
}

void SubjectCore::completed() {
  end(nullptr);
}

// The first terminal event wins and later ones return early. A null error means completion.
void SubjectCore::end(std::exception_ptr error) {
  std::vector<std::pair<uint64_t, ObserverPtr>> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (disposed_ || stopped_) return;
    stopped_ = true;
    error_ = error;
    old.swap(observers_);
  }
  for (const auto& item : old) {
    if (error) {
      item.second->error(error);
    } else {
      item.second->completed();
    }
  }
}

void SubjectCore::dispose() {
  // Both locals are declared before the lock guard, so they are destroyed after it unlocks and
  // observer destructors run without the mutex held.
  std::vector<std::pair<uint64_t, ObserverPtr>> old;
  std::shared_ptr<const void> latest;
  std::lock_guard<std::mutex> l(mu_);
  disposed_ = true;
  old.swap(observers_);
  latest.swap(latest_);
}

bool SubjectCore::isDisposed() const {
  std::lock_guard<std::mutex> l(mu_);
  return disposed_;
}

bool SubjectCore::hasObservers() const {
  std::lock_guard<std::mutex> l(mu_);
  return !observers_.empty();
}

size_t SubjectCore::observerCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return observers_.size();
}

// Disposal takes precedence over a stored error. After plain completion error_ is null, so the
// last value is still returned.
std::shared_ptr<const void> SubjectCore::latest() const {
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (disposed_) {
      failure = std::make_exception_ptr(DisposedError());
    } else if (error_) {
      failure = error_;
    } else {
      return latest_;
    }
  }
  std::rethrow_exception(failure);
}

namespace {
class SubjectSource final : public SourceBase {
 public:
  explicit SubjectSource(std::shared_ptr<SubjectCore> core) : core_(std::move(core)) {}
  Disposable subscribe(const ObserverPtr& observer) const override {
    return core_->subscribe(observer);
  }

 private:
  std::shared_ptr<SubjectCore> core_;
};
// With elementsOnly set, terminal events are dropped and the core stays open for other senders.
class SubjectObserver final : public ObserverBase {
 public:
  SubjectObserver(std::shared_ptr<SubjectCore> core, bool elementsOnly)
      : core_(std::move(core)), elementsOnly_(elementsOnly) {}
  void next(const void* value) override { core_->next(value); }
  void error(std::exception_ptr error) override {
    if (!elementsOnly_) core_->error(std::move(error));
  }
  void completed() override {
    if (!elementsOnly_) core_->completed();
  }

 private:
  std::shared_ptr<SubjectCore> core_;
  bool elementsOnly_;
};

}  // namespace

ObserverPtr subjectObserver(std::shared_ptr<SubjectCore> core, bool elementsOnly) {
  return std::make_shared<SubjectObserver>(std::move(core), elementsOnly);
}

SourcePtr makeSubjectSource(std::shared_ptr<SubjectCore> core) {
  return std::make_shared<SubjectSource>(std::move(core));
}

}  // namespace os::rx::detail
