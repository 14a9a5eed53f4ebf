/*
 * Ends things at most once: a handle forwards to a shared implementation, which is either a single
 * action or a group of other handles. Both set a flag under their mutex, move their contents out,
 * and run them with the mutex released. A second caller returns at once, possibly while the first
 * is still running the contents.
 */
#include "os/rx/Disposable.h"

#include <utility>

#include "os/rx/DisposeBag.h"

namespace os::rx {

namespace {

class ActionDisposable final : public detail::DisposableBase {
 public:
  explicit ActionDisposable(std::function<void()> action) : action_(std::move(action)) {}

  void dispose() override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (disposed_) return;
      disposed_ = true;
      action = std::move(action_);
      action_ = nullptr;
    }
    // Run outside the lock: the action may dispose other things that lead
    // back here. Releasing it afterwards breaks cycles through its captures.
    if (action) action();
  }

  bool isDisposed() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return disposed_;
  }

 private:
  mutable std::mutex mu_;
  bool disposed_ = false;
  std::function<void()> action_;
};

}  // namespace

Disposable Disposable::create(std::function<void()> action) {
  return Disposable(std::make_shared<ActionDisposable>(std::move(action)));
}

void Disposable::dispose() const {
  if (impl_) impl_->dispose();
}

bool Disposable::isDisposed() const {
  return !impl_ || impl_->isDisposed();
}

void Disposable::disposed(DisposeBag& bag) const {
  bag.insert(*this);
}

namespace detail {

void CompositeDisposable::add(const Disposable& disposable) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!disposed_) {
      items_.push_back(disposable);
      return;
    }
  }
  // Reached only once the group has ended. The lock is already released here, since the
  // disposable's action may call back into this group and the mutex is not recursive.
  disposable.dispose();
}

void CompositeDisposable::dispose() {
  std::vector<Disposable> items;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disposed_) return;
    // Set before the items run, so one added during the loop below is ended by add() itself
    // instead of being left behind in items_.
    disposed_ = true;
    items.swap(items_);
  }
  for (const auto& item : items) item.dispose();
}

bool CompositeDisposable::isDisposed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return disposed_;
}

}  // namespace detail

}  // namespace os::rx
