// SharedInstance<T>: the slot behind a class's shared() accessor.
//
// What a caller may rely on:
//  - get() makes the object with the given factory the first time, under a
//    lock, so threads racing to it run the factory once and all receive the
//    same object.
//  - reset() (for tests) empties the slot; the next get() makes a fresh
//    object. The old one is released outside the lock.
//  - The factory runs with the lock held: it may reach other classes' shared
//    objects, but never this slot's own get().
// Keep one per class, made once and never destroyed (a function-local static
// pointer), so it outlives every user during static destruction.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace app {

template <class T>
class SharedInstance {
 public:
  template <class Factory>
  std::shared_ptr<T> get(Factory&& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!object_) object_ = std::forward<Factory>(make)();
    return object_;
  }

  void reset() {
    std::shared_ptr<T> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old.swap(object_);
    }
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> object_;
};

}  // namespace app
