// os::rx::DisposeBag: owns subscriptions and ends them all, in the order they
// were inserted, when the bag is destroyed (or replaced by move-assignment).
//
// A Disposable inserted into a bag that is already ending is disposed at once.
// Screens and view models keep one bag each; their subscription closures hold
// the owner weakly, so releasing the owner releases the bag and ends them.
#pragma once

#include <memory>

#include "os/rx/Disposable.h"

namespace os::rx {

class DisposeBag {
 public:
  DisposeBag();
  ~DisposeBag();
  DisposeBag(const DisposeBag&) = delete;
  DisposeBag& operator=(const DisposeBag&) = delete;
  // The moved-from bag is left empty and usable.
  DisposeBag(DisposeBag&& other);
  // Ends everything this bag held, then takes over `other`'s contents.
  DisposeBag& operator=(DisposeBag&& other);

  void insert(const Disposable& disposable);

 private:
  std::shared_ptr<detail::CompositeDisposable> group_;
};

}  // namespace os::rx
