// os::rx::BehaviorSubject<T>: a subject that holds a current value. A new
// subscriber gets the current value at once, then every later one.
//
// Otherwise as PublishSubject: synchronous, subscription order, errors and
// completion passed on to late subscribers (without the value), dispose()
// ends it silently. value() throws the subject's error, or DisposedError
// once disposed. Copies share one subject.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "os/rx/Observable.h"

namespace os::rx {

template <class T>
class BehaviorSubject : public Observable<T> {
 public:
  explicit BehaviorSubject(const T& initial)
      : BehaviorSubject(std::make_shared<detail::SubjectCore>(&detail::copyValue<T>,
                                                              std::make_shared<const T>(initial)),
                        detail::CoreTag{}) {}

  void onNext(const T& value) const { core_->next(&value); }
  void onError(std::exception_ptr error) const { core_->error(std::move(error)); }
  void onCompleted() const { core_->completed(); }
  T value() const { return *static_cast<const T*>(core_->latest().get()); }
  // Forwards every event into the subject.
  Observer<T> asObserver() const { return Observer<T>(detail::subjectObserver(core_)); }

  void dispose() const { core_->dispose(); }
  bool isDisposed() const { return core_->isDisposed(); }
  bool hasObservers() const { return core_->hasObservers(); }
  size_t observerCount() const { return core_->observerCount(); }

 private:
  BehaviorSubject(std::shared_ptr<detail::SubjectCore> core, detail::CoreTag)
      : Observable<T>(detail::makeSubjectSource(core)), core_(std::move(core)) {}

  std::shared_ptr<detail::SubjectCore> core_;
};

}  // namespace os::rx
