/*
 * Feeds slider values and OK taps into the view model, and on OK into the store. Both bind methods
 * need weak_from_this(), so they can only be called once a shared_ptr owns the model, not from its
 * constructor.
 */
#include "app/TimersVC/TimersVM.h"

namespace app {

TimersVM::TimersVM() : data(AlarmsData::shared()) {}

void TimersVM::bindOkTap(const os::rx::Observable<os::rx::Unit>& taps) {
  std::weak_ptr<TimersVM> weak = weak_from_this();
  taps.subscribe([weak](const os::rx::Unit&) {
        auto self = weak.lock();
        if (!self) return;
        self->openPreviousVCSubject.onNext({});
        // Changes a copy and sets it back, so creatingAlarmChanges emits once with both delays
        // already in place.
        Alarm alarm = self->data->creatingAlarm();
        alarm.armDelay = self->armDelay;
        alarm.disarmDelay = self->disarmDelay;
        self->data->setCreatingAlarm(alarm);
      })
      .disposed(disposeBag);
}

void TimersVM::bindDelays(const os::rx::Observable<int64_t>& arm,
                          const os::rx::Observable<int64_t>& disarm) {
  std::weak_ptr<TimersVM> weak = weak_from_this();
  arm.subscribe([weak](int64_t v) {
       if (auto self = weak.lock()) self->armDelay = v;
     })
      .disposed(disposeBag);
  disarm
      .subscribe([weak](int64_t v) {
        if (auto self = weak.lock()) self->disarmDelay = v;
      })
      .disposed(disposeBag);
}

}  // namespace app
