// os::rx::PublishRelay<T> and BehaviorRelay<T>: subjects that only carry
// elements: they never fail or complete, so they cannot be ended by a bound
// stream. PublishRelay does not replay; BehaviorRelay holds a current value
// and gives it to each new subscriber first. Bound to (bind(relay)), a relay
// takes the elements and ignores the source's error or completion.
// Delivery as for the subjects. Copies share one relay.
#pragma once

#include <memory>
#include <utility>

#include "os/rx/Observable.h"

namespace os::rx {

template <class T>
class PublishRelay : public Observable<T> {
 public:
  PublishRelay() : PublishRelay(std::make_shared<detail::SubjectCore>(), detail::CoreTag{}) {}

  void accept(const T& value) const { core_->next(&value); }
  Observer<T> asObserver() const { return Observer<T>(detail::subjectObserver(core_, true)); }

 private:
  PublishRelay(std::shared_ptr<detail::SubjectCore> core, detail::CoreTag)
      : Observable<T>(detail::makeSubjectSource(core)), core_(std::move(core)) {}
  std::shared_ptr<detail::SubjectCore> core_;
};

template <class T>
class BehaviorRelay : public Observable<T> {
 public:
  explicit BehaviorRelay(const T& initial)
      : BehaviorRelay(std::make_shared<detail::SubjectCore>(&detail::copyValue<T>,
                                                            std::make_shared<const T>(initial)),
                      detail::CoreTag{}) {}

  T value() const { return *static_cast<const T*>(core_->latest().get()); }
  void accept(const T& value) const { core_->next(&value); }
  Observer<T> asObserver() const { return Observer<T>(detail::subjectObserver(core_, true)); }

 private:
  BehaviorRelay(std::shared_ptr<detail::SubjectCore> core, detail::CoreTag)
      : Observable<T>(detail::makeSubjectSource(core)), core_(std::move(core)) {}
  std::shared_ptr<detail::SubjectCore> core_;
};

}  // namespace os::rx
