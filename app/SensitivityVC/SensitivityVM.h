// SensitivityVM: the sensitivity screen's view model. The slider works on a
// scaled value v; the alarm stores s = v / 20 + 0.05 (32-bit floats).
// bindSlider() skips the slider's current value and stores every later one
// into the store's alarm being edited at once; each OK tap signals
// openPreviousVCSubject, then stores the last value again. An alarm without
// a sensitivity counts as v = 2. Make it with std::make_shared;
// subscriptions hold it weakly. Main thread only.
#pragma once

#include <memory>

#include "app/core/AlarmsData.h"
#include "os/rx/Rx.h"

namespace app {

class SensitivityVM : public std::enable_shared_from_this<SensitivityVM> {
 public:
  SensitivityVM();

  void bindSlider(const os::rx::Observable<float>& values);
  void bindOk(const os::rx::Observable<os::rx::Unit>& taps);
  void sliderMoved(float value);
  void confirm();

  static float sensitivityForSlider(float value);
  static float sliderForSensitivity(float sensitivity);
  // The level shown for a stored sensitivity (1-10).
  static int level(float sensitivity);

  os::rx::PublishSubject<os::rx::Unit> openPreviousVCSubject;
  std::shared_ptr<AlarmsData> data;
  os::rx::DisposeBag disposeBag;
  float sliderValue = 2.0f;

 private:
  void store(float value);
};

}  // namespace app
