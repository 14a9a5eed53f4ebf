// os::rx::Variable<T>: a value that can be watched. Each new subscriber gets
// the current value at once, then every value set afterwards, also when it
// equals the previous one. Setting publishes synchronously on the setting
// thread, in subscription order, before setValue() returns. A variable never
// fails or completes. Copies share one variable.
#pragma once

#include <memory>
#include <utility>

#include "os/rx/Observable.h"

namespace os::rx {

template <class T>
class Variable : public Observable<T> {
 public:
  explicit Variable(const T& initial)
      : Variable(std::make_shared<detail::SubjectCore>(&detail::copyValue<T>,
                                                       std::make_shared<const T>(initial)),
                 detail::CoreTag{}) {}

  T value() const { return *static_cast<const T*>(core_->latest().get()); }
  void setValue(const T& value) const { core_->next(&value); }
  size_t observerCount() const { return core_->observerCount(); }
  // Sets the value from each element of a bound stream.
  Observer<T> asObserver() const { return Observer<T>(detail::subjectObserver(core_, true)); }

 private:
  Variable(std::shared_ptr<detail::SubjectCore> core, detail::CoreTag)
      : Observable<T>(detail::makeSubjectSource(core)), core_(std::move(core)) {}
  std::shared_ptr<detail::SubjectCore> core_;
};

}  // namespace os::rx
