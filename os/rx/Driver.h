// os::rx::Driver<T>: a stream for driving the user interface. A caller may
// rely on: elements arrive on the main thread; it never fails; all
// subscribers share one subscription to the source, and a new subscriber
// first gets the latest element (while the source is connected). The source
// is connected by the first subscriber and released when the last goes.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "os/rx/Observable.h"

namespace os::rx {

template <class T>
class Driver {
 public:
  using NextFn = std::function<void(const T&)>;

  // A driver that never sends anything.
  Driver() = default;
  // Wraps `source`: observed on the main thread, an error turned into
  // completion (after sending `onErrorJustReturn`, when given), shared.
  explicit Driver(const Observable<T>& source)
      : shared_(detail::makeDriverSource(source.erasedSource(), &detail::copyValue<T>, nullptr)) {}
  Driver(const Observable<T>& source, const T& onErrorJustReturn)
      : shared_(detail::makeDriverSource(source.erasedSource(), &detail::copyValue<T>,
                                         std::make_shared<const T>(onErrorJustReturn))) {}

  Disposable drive(NextFn onNext, std::function<void()> onCompleted = {},
                   std::function<void()> onDisposed = {}) const {
    return shared_.subscribe(std::move(onNext), {}, std::move(onCompleted), std::move(onDisposed));
  }
  Disposable drive(const Observer<T>& observer) const { return shared_.subscribe(observer); }
  template <ObserverConvertible<T> Target>
  Disposable drive(const Target& target) const {
    return shared_.subscribe(Observer<T>(target.asObserver()));
  }

  template <class F>
  auto map(F transform) const -> Driver<std::decay_t<std::invoke_result_t<const F&, const T&>>> {
    using U = std::decay_t<std::invoke_result_t<const F&, const T&>>;
    return Driver<U>(shared_.map(std::move(transform)));
  }
  template <class F>
  Driver filter(F predicate) const {
    return Driver(shared_.filter(std::move(predicate)));
  }
  Driver skip(std::size_t count) const { return Driver(shared_.skip(count)); }

  Observable<T> asObservable() const { return shared_; }

 private:
  Observable<T> shared_;
};

template <class T>
Driver<T> Observable<T>::asDriver() const {
  return Driver<T>(*this);
}

template <class T>
Driver<T> Observable<T>::asDriver(const T& onErrorJustReturn) const {
  return Driver<T>(*this, onErrorJustReturn);
}

}  // namespace os::rx
