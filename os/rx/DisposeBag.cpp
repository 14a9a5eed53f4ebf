/*
 * Keeps a bag's disposables in one shared group and ends that group on destruction or when another
 * bag is moved in.
 */
#include "os/rx/DisposeBag.h"

#include <utility>

namespace os::rx {

DisposeBag::DisposeBag() : group_(std::make_shared<detail::CompositeDisposable>()) {}

DisposeBag::~DisposeBag() {
  if (group_) group_->dispose();
}

DisposeBag::DisposeBag(DisposeBag&& other)
    : group_(std::exchange(other.group_, std::make_shared<detail::CompositeDisposable>())) {}

DisposeBag& DisposeBag::operator=(DisposeBag&& other) {
  if (this != &other) {
    // The inner exchange gives `other` a fresh group, so its insert() never meets a null group_.
    // The old group ends last, when both bags already hold their new groups.
    auto old = std::exchange(
        group_, std::exchange(other.group_, std::make_shared<detail::CompositeDisposable>()));
    if (old) old->dispose();
  }
  return *this;
}

void DisposeBag::insert(const Disposable& disposable) {
  group_->add(disposable);
}

}  // namespace os::rx
