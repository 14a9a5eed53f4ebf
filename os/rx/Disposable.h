// os::rx::Disposable: the handle that ends something a stream started (a
// subscription, a timer, a group of them).
//
// A caller may rely on: dispose() is idempotent and thread-safe; after it
// returns, the subscription delivers nothing more, even when dispose() is
// called from inside that subscription's own handler. Copies of a Disposable
// refer to the same thing. A default-constructed Disposable ends nothing and
// reports itself disposed. Dropping a Disposable does NOT end what it refers
// to: keep it in a DisposeBag (or dispose it) to end the subscription.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace os::rx {

class DisposeBag;

namespace detail {
class DisposableBase {
 public:
  virtual ~DisposableBase() = default;
  virtual void dispose() = 0;
  virtual bool isDisposed() const = 0;
};
}  // namespace detail

class Disposable {
 public:
  Disposable() = default;
  explicit Disposable(std::shared_ptr<detail::DisposableBase> impl) : impl_(std::move(impl)) {}

  // Runs `action` once, on the first dispose(); the action is released then.
  static Disposable create(std::function<void()> action);

  void dispose() const;
  bool isDisposed() const;
  // Hands the disposable to `bag`, which ends it when the bag goes.
  void disposed(DisposeBag& bag) const;

 private:
  std::shared_ptr<detail::DisposableBase> impl_;
};

// Sent as the error of a subscription made to a subject that was disposed,
// and thrown by reading the value of a disposed behaviour subject.
class DisposedError : public std::logic_error {
 public:
  DisposedError() : std::logic_error("os::rx: object has been disposed") {}
};

namespace detail {
// Disposables ended together, in the order they were added; one added after
// the end is ended at once.
class CompositeDisposable final : public DisposableBase {
 public:
  void add(const Disposable& disposable);
  void dispose() override;
  bool isDisposed() const override;

 private:
  mutable std::mutex mu_;
  bool disposed_ = false;
  std::vector<Disposable> items_;
};
}  // namespace detail

}  // namespace os::rx
