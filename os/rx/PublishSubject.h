// os::rx::PublishSubject<T>: a stream the owner sends into by hand. It does
// not replay: a subscriber gets only what is sent after it subscribed.
//
// A caller may rely on: subscribers are served synchronously, in subscription
// order, on the sending thread. After an error or completion every later
// subscriber gets that event at once. dispose() ends the subject silently:
// an element being delivered still reaches the subscribers it was sent to,
// later sends reach nobody, and a later subscriber gets DisposedError.
// Copies share one subject.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "os/rx/Observable.h"

namespace os::rx {

template <class T>
class PublishSubject : public Observable<T> {
 public:
  PublishSubject() : PublishSubject(std::make_shared<detail::SubjectCore>(), detail::CoreTag{}) {}

  void onNext(const T& value) const { core_->next(&value); }
  void onError(std::exception_ptr error) const { core_->error(std::move(error)); }
  void onCompleted() const { core_->completed(); }
  // Forwards every event into the subject.
  Observer<T> asObserver() const { return Observer<T>(detail::subjectObserver(core_)); }

  void dispose() const { core_->dispose(); }
  bool isDisposed() const { return core_->isDisposed(); }
  bool hasObservers() const { return core_->hasObservers(); }
  size_t observerCount() const { return core_->observerCount(); }

 private:
  PublishSubject(std::shared_ptr<detail::SubjectCore> core, detail::CoreTag)
      : Observable<T>(detail::makeSubjectSource(core)), core_(std::move(core)) {}

  std::shared_ptr<detail::SubjectCore> core_;
};

}  // namespace os::rx
