// os::rx::ControlEvent<T>: the stream of a control's events (button taps,
// gesture recognitions, table row selections, picker selections). It does
// not replay and never fails; events arrive on the main thread, where the
// controls send them. Made by the control from a callback source:
//
//   ControlEvent<Unit>(Observable<Unit>::create([weak](const Observer<Unit>& o) {
//     auto button = weak.lock();
//     if (!button) return Disposable();
//     auto token = button->addTapHandler([o] { o.onNext(Unit{}); });
//     return Disposable::create([weak, token] {
//       if (auto b = weak.lock()) b->removeTapHandler(token);
//     });
//   }));
//
// The control is held weakly there: it owns the stream's registrations, not
// the other way round.
#pragma once

#include "os/rx/Observable.h"

namespace os::rx {

template <class T>
class ControlEvent : public Observable<T> {
 public:
  ControlEvent() = default;
  explicit ControlEvent(const Observable<T>& events) : Observable<T>(events) {}
};

}  // namespace os::rx
