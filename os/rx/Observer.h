// os::rx::Observer<T>: the receiving end of a stream: what to do with each
// element, with an error and with completion. Copies share the same handlers.
// A missing handler ignores its event; a default-constructed observer ignores
// everything. Errors travel as std::exception_ptr.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "os/rx/detail/Core.h"

namespace os::rx {

namespace detail {
template <class T>
class TypedObserver final : public FunctionObserver {
 public:
  TypedObserver(std::function<void(const T&)> onNext,
                std::function<void(std::exception_ptr)> onError, std::function<void()> onCompleted)
      : FunctionObserver(std::move(onError), std::move(onCompleted)), onNext_(std::move(onNext)) {}
  void next(const void* value) override {
    if (onNext_) onNext_(*static_cast<const T*>(value));
  }

 private:
  std::function<void(const T&)> onNext_;
};
}  // namespace detail

template <class T>
class Observer {
 public:
  using NextFn = std::function<void(const T&)>;
  using ErrorFn = std::function<void(std::exception_ptr)>;
  using CompletedFn = std::function<void()>;

  Observer() = default;
  explicit Observer(NextFn onNext, ErrorFn onError = {}, CompletedFn onCompleted = {})
      : impl_(std::make_shared<detail::TypedObserver<T>>(std::move(onNext), std::move(onError),
                                                         std::move(onCompleted))) {}
  // For the library: wraps an erased receiver of T elements.
  explicit Observer(detail::ObserverPtr erased) : impl_(std::move(erased)) {}

  void onNext(const T& value) const {
    if (impl_) impl_->next(&value);
  }
  void onError(std::exception_ptr error) const {
    if (impl_) impl_->error(std::move(error));
  }
  void onCompleted() const {
    if (impl_) impl_->completed();
  }
  explicit operator bool() const { return impl_ != nullptr; }

  // For the library: the erased receiver.
  const detail::ObserverPtr& erased() const { return impl_; }

 private:
  detail::ObserverPtr impl_;
};

}  // namespace os::rx
