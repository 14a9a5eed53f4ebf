// TimersVM: the timers screen's view model. bindDelays() keeps the last
// whole-second values of the two sliders (both 3 until the first values
// arrive); each OK tap signals openPreviousVCSubject, then stores both
// delays into the store's alarm being edited (every other field unchanged).
// Make it with std::make_shared; subscriptions hold it weakly. Main thread
// only.
#pragma once

#include <cstdint>
#include <memory>

#include "app/core/AlarmsData.h"
#include "os/rx/Rx.h"

namespace app {

class TimersVM : public std::enable_shared_from_this<TimersVM> {
 public:
  TimersVM();

  void bindOkTap(const os::rx::Observable<os::rx::Unit>& taps);
  void bindDelays(const os::rx::Observable<int64_t>& arm,
                  const os::rx::Observable<int64_t>& disarm);

  os::rx::PublishSubject<os::rx::Unit> openPreviousVCSubject;
  std::shared_ptr<AlarmsData> data;
  os::rx::DisposeBag disposeBag;
  int64_t armDelay = 3;
  int64_t disarmDelay = 3;
};

}  // namespace app
