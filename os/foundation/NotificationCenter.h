// os::NotificationCenter: in-process broadcast of named notifications.
//
//  - An observer matches a notification when its name is empty or equal, and
//    its sender is null or the same pointer.
//  - post() delivers synchronously on the posting thread, in the order the
//    observers were added; block observers added with a queue receive it
//    asynchronously on that queue instead.
//  - Observers may add or remove observers (themselves included) from inside
//    a delivery: an observer removed during a post is not called afterwards,
//    one added during a post is not called for that post.
//  - Once removeObserver() returns, the observer's callback is not running on
//    another thread and will never be called again, so an owner can remove
//    itself in its destructor safely. (Called from inside its own callback, it
//    returns at once.)
//  - Target observers are keyed by an owner pointer; the owner must remove
//    itself before it is destroyed (removeObserver(owner)).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

namespace os {

struct Notification {
  std::string name;
  const void* sender = nullptr;
  Dictionary userInfo;
};

// Identifies one registration; a default-constructed token is invalid.
struct ObserverToken {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const ObserverToken&) const = default;
};

class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static NotificationCenter& defaultCenter();

  // Block observer. `queue` may be null (deliver on the posting thread).
  ObserverToken addObserver(std::string name, const void* sender, dispatch::QueuePtr queue,
                            Callback block);

  // Target observer, removable by `owner` (the platform's observer/selector
  // form: owner, callback, name, sender).
  ObserverToken addObserver(const void* owner, Callback callback, std::string name,
                            const void* sender = nullptr);
  template <class T>
  ObserverToken addObserver(T* owner, void (T::*method)(const Notification&), std::string name,
                            const void* sender = nullptr) {
    return addObserver(static_cast<const void*>(owner),
                       Callback([owner, method](const Notification& n) { (owner->*method)(n); }),
                       std::move(name), sender);
  }

  void removeObserver(ObserverToken token);
  // Every registration of `owner`.
  void removeObserver(const void* owner);
  // Registrations of `owner` for that name (empty = any) and sender (null = any).
  void removeObserver(const void* owner, const std::string& name, const void* sender);

  void post(const Notification& notification);
  void post(std::string name, const void* sender = nullptr, Dictionary userInfo = {});

  // Number of registrations (for tests).
  size_t observerCount() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace os
