// os::rx::Observable<T>: a stream of elements of T that ends with at most one
// error or completion, and the operators the app uses on it.
//
// A caller may rely on:
// - Delivery is synchronous on the sending thread, except where an operator
//   says it schedules (interval, observeOn; and Driver).
// - Each subscribe() makes an independent subscription; nothing is shared
//   between subscribers unless the source is a subject or a Driver.
// - After dispose() of a subscription nothing more reaches its handlers, also
//   when disposed from inside its own handler; an error or completion ends the
//   subscription and runs its on-disposed handler.
// - A subscription lives until it is disposed or its source ends; dropping
//   the Disposable does not end it, and one never ended keeps what its chain
//   holds. Keep subscriptions in a DisposeBag, and let handlers hold their
//   owner weakly so that the owner (and with it the bag) can go.
// - Observables are cheap handles; copies refer to the same source.
//   Subjects, relays, variables and control streams derive from Observable<T>,
//   so they can be passed wherever an Observable<T> is taken.
//
// Element types must be copyable. Use Unit for streams that carry no value.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "os/rx/Disposable.h"
#include "os/rx/Observer.h"
#include "os/rx/detail/Core.h"

namespace os::rx {

// The element of streams that only signal (taps, "something happened").
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// The main thread's scheduler: work goes through the main queue and the
// dispatch clock (so tests drive it with VirtualTime / drainMain).
struct MainScheduler {
  static const MainScheduler instance;
};
inline const MainScheduler MainScheduler::instance{};

template <class T>
class Observable;
template <class T>
class Driver;

// Anything that can be bound to as a receiver of T (subjects, relays,
// variables, control properties).
template <class X, class T>
concept ObserverConvertible = requires(const X& x) {
  { x.asObserver() } -> std::convertible_to<Observer<T>>;
};

namespace detail {
template <class T>
std::string describeValue(const void* p) {
  const T& value = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, Unit>) {
    return "()";
  } else {
    return "...";
  }
}

template <class U>
void emit(ObserverBase& out, const U& value) {
  out.next(&value);
}
}  // namespace detail

template <class T>
class Observable {
 public:
  using Element = T;
  using NextFn = std::function<void(const T&)>;
  using ErrorFn = std::function<void(std::exception_ptr)>;
  using CompletedFn = std::function<void()>;
  using DisposedFn = std::function<void()>;
  // Called once per subscription with the subscriber; returns what ends it.
  using SubscribeFn = std::function<Disposable(const Observer<T>&)>;

  // A stream that never sends anything.
  Observable() = default;
  // For the library: a stream of T elements, erased.
  explicit Observable(detail::SourcePtr source) : source_(std::move(source)) {}

  // The way to make a stream from a callback source (controls, sensors): the
  // function registers the observer and returns what unregisters it.
  static Observable create(SubscribeFn subscribe) {
    return Observable(detail::makeCreate(
        [fn = std::move(subscribe)](const detail::ObserverPtr& o) { return fn(Observer<T>(o)); }));
  }

  // Every element of every source, as it comes; completes when all have
  // completed, fails with the first error.
  static Observable merge(const std::vector<Observable>& sources) {
    std::vector<detail::SourcePtr> erased;
    erased.reserve(sources.size());
    for (const auto& s : sources) erased.push_back(s.source_);
    return Observable(detail::makeMerge(std::move(erased)));
  }
  template <class... Rest>
  requires(std::is_convertible_v<const Rest&, Observable>&&...) static Observable
      merge(const Observable& first, const Rest&... rest) {
    return merge(std::vector<Observable>{first, Observable(rest)...});
  }

  // 0, 1, 2, ... every `periodSeconds` on the main queue, first after one
  // period. Throws std::invalid_argument unless the period is positive.
  static Observable interval(double periodSeconds,
                             const MainScheduler&) requires std::is_same_v<T, int64_t> {
    return Observable(detail::makeInterval(periodSeconds));
  }

  Disposable subscribe(const Observer<T>& observer) const {
    return detail::subscribe(source_, observer.erased());
  }
  // Without an error handler an error is reported on the console.
  Disposable subscribe(NextFn onNext, ErrorFn onError = {}, CompletedFn onCompleted = {},
                       DisposedFn onDisposed = {}) const {
    if (!onError) onError = &detail::reportUnhandledError;
    return detail::subscribe(source_,
                             std::make_shared<detail::TypedObserver<T>>(
                                 std::move(onNext), std::move(onError), std::move(onCompleted)),
                             std::move(onDisposed));
  }

  // bind(to:): forwards every event to the target.
  Disposable bind(const Observer<T>& target) const { return subscribe(target); }
  template <ObserverConvertible<T> Target>
  Disposable bind(const Target& target) const {
    return subscribe(Observer<T>(target.asObserver()));
  }
  // bind(to:) for binders that take the whole stream and answer the
  // subscription (a table's items binding).
  template <class Binder>
  requires std::is_invocable_r_v<Disposable, const Binder&, const Observable&> Disposable
  bind(const Binder& binder)
  const { return binder(*this); }
  // bind(onNext:): a subscription for streams that do not fail.
  Disposable bind(NextFn onNext) const { return subscribe(std::move(onNext)); }

  Observable asObservable() const { return *this; }

  template <class F>
  auto map(F transform) const
      -> Observable<std::decay_t<std::invoke_result_t<const F&, const T&>>> {
    using U = std::decay_t<std::invoke_result_t<const F&, const T&>>;
    return Observable<U>(detail::makeTransform(
        source_, [f = std::move(transform)](const void* v, detail::ObserverBase& out) {
          detail::emit<U>(out, std::invoke(f, *static_cast<const T*>(v)));
        }));
  }
  template <class F>
  Observable filter(F predicate) const {
    return Observable(detail::makeTransform(
        source_, [p = std::move(predicate)](const void* v, detail::ObserverBase& out) {
          if (std::invoke(p, *static_cast<const T*>(v))) out.next(v);
        }));
  }
  // Drops the first `count` elements of each subscription.
  Observable skip(std::size_t count) const { return Observable(detail::makeSkip(source_, count)); }
  // On each element, the latest element of `other` (or `combine` of both);
  // elements before `other` has sent any are dropped. Completes with this
  // stream; `other` completing changes nothing.
  template <class U>
  Observable<U> withLatestFrom(const Observable<U>& other) const {
    return Observable<U>(detail::makeWithLatestFrom(
        source_, other.erasedSource(), &detail::copyValue<U>,
        [](const void*, const void* b, detail::ObserverBase& out) { out.next(b); }));
  }
  template <class U, class F>
  auto withLatestFrom(const Observable<U>& other, F combine) const
      -> Observable<std::decay_t<std::invoke_result_t<const F&, const T&, const U&>>> {
    using R = std::decay_t<std::invoke_result_t<const F&, const T&, const U&>>;
    return Observable<R>(detail::makeWithLatestFrom(
        source_, other.erasedSource(), &detail::copyValue<U>,
        [f = std::move(combine)](const void* a, const void* b, detail::ObserverBase& out) {
          detail::emit<R>(out,
                          std::invoke(f, *static_cast<const T*>(a), *static_cast<const U*>(b)));
        }));
  }
  // Delivers on the main thread: at once when the element comes on the main
  // thread and nothing of this subscription is queued, else through the main
  // queue, keeping the order.
  Observable observeOn(const MainScheduler&) const {
    return Observable(detail::makeObserveOnMain(source_, &detail::copyValue<T>));
  }
  // Writes "<identifier> -> subscribed / Event next(v) / Event error(...) /
  // Event completed / isDisposed" lines to standard output.
  Observable debug(std::string identifier) const {
    return Observable(detail::makeDebug(source_, std::move(identifier), &detail::describeValue<T>));
  }

  // A Driver of this stream: delivered on the main thread, shared, replaying
  // the latest element; an error ends it quietly (or, with a fallback, sends
  // the fallback and ends it). Defined in Driver.h.
  Driver<T> asDriver() const;
  Driver<T> asDriver(const T& onErrorJustReturn) const;

  // For the library: the erased stream.
  const detail::SourcePtr& erasedSource() const { return source_; }

 private:
  detail::SourcePtr source_;
};

// The latest elements of `a` and `b` combined by `combine` (a pair when no
// function is given), each time either sends, once both have sent. Completes
// when both have completed, or when one completes without having sent.
template <class A, class B, class F>
auto combineLatest(const Observable<A>& a, const Observable<B>& b, F combine)
    -> Observable<std::decay_t<std::invoke_result_t<const F&, const A&, const B&>>> {
  using R = std::decay_t<std::invoke_result_t<const F&, const A&, const B&>>;
  return Observable<R>(detail::makeCombineLatest(
      a.erasedSource(), b.erasedSource(), &detail::copyValue<A>, &detail::copyValue<B>,
      [f = std::move(combine)](const void* x, const void* y, detail::ObserverBase& out) {
        detail::emit<R>(out, std::invoke(f, *static_cast<const A*>(x), *static_cast<const B*>(y)));
      }));
}

template <class A, class B>
Observable<std::pair<A, B>> combineLatest(const Observable<A>& a, const Observable<B>& b) {
  return combineLatest(a, b, [](const A& x, const B& y) { return std::pair<A, B>(x, y); });
}

}  // namespace os::rx

// Driver needs Observable complete and defines Observable::asDriver.
#include "os/rx/Driver.h"
