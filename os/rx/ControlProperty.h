// os::rx::ControlProperty<T>: a control's value as a stream and as a
// receiver (text of a field, value of a slider). Subscribing gives the
// control's current value at once, then each value the user sets; values set
// by the program are not sent. Binding a stream to it (bind(property)) sets
// the control's value. Never fails; main thread only.
//
// The control makes it from two parts: `values`, which on subscription sends
// the current value and then the user's changes (Observable<T>::create), and
// `setter`, which writes a value into the control.
#pragma once

#include <optional>
#include <utility>

#include "os/rx/Observable.h"

namespace os::rx {

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
class ControlProperty : public Observable<T> {
 public:
  ControlProperty() = default;
  ControlProperty(const Observable<T>& values, Observer<T> setter)
      : Observable<T>(values), setter_(std::move(setter)) {}

  Observer<T> asObserver() const { return setter_; }
  // Sets the control's value (not sent to subscribers: it is not a user change).
  void onNext(const T& value) const { setter_.onNext(value); }

  // For an optional value (a field's text): absent read as the empty value.
  auto orEmpty() const requires detail::IsOptional<T>::value {
    using V = typename T::value_type;
    return ControlProperty<V>(this->map([](const T& v) { return v.value_or(V{}); }),
                              Observer<V>([setter = setter_](const V& v) { setter.onNext(T(v)); }));
  }

 private:
  Observer<T> setter_;
};

}  // namespace os::rx
