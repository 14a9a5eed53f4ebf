// FTransformedEnumerator: hands out the elements of another enumerator passed
// through a transform, e.g. child keys turned into named children.
//
// What a caller may rely on:
//  - The transform runs once per element, at the moment nextObject() asks
//    for it; nothing is buffered. Once the wrapped enumerator is exhausted
//    nextObject() answers std::nullopt, and the transform is not called.
//  - Any enumerator whose nextObject() answers a pointer or an optional
//    (nullptr / nullopt at the end) can be wrapped, including another
//    FTransformedEnumerator. For a sorted dictionary's KeyEnumerator the
//    transform may take (key, value) instead of the key alone.
//  - A default-constructed enumerator is empty. One thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

template <class Out>
class FTransformedEnumerator {
 public:
  FTransformedEnumerator() = default;

  template <class Enumerator, class Transform>
  FTransformedEnumerator(Enumerator enumerator, Transform transform)
      : next_(
            [e = std::move(enumerator), t = std::move(transform)]() mutable -> std::optional<Out> {
              auto x = e.nextObject();
              if (!x) return std::nullopt;
              if constexpr (requires { t(*x, *e.currentValue()); }) {
                return t(*x, *e.currentValue());
              } else {
                return t(*x);
              }
            }) {}

  std::optional<Out> nextObject() { return next_ ? next_() : std::nullopt; }

 private:
  std::function<std::optional<Out>()> next_;
};
