/*
 * Converts between slider values and stored sensitivities and writes moves into the alarm being
 * edited. Moves and OK taps both end in store(), which changes the sensitivity in a copy of the
 * alarm and puts the whole copy back, so its other fields survive.
 */
#include "app/SensitivityVC/SensitivityVM.h"

#include <cmath>

namespace app {

SensitivityVM::SensitivityVM() : data(AlarmsData::shared()) {
  if (const auto s = data->creatingAlarm().sensitivity) sliderValue = sliderForSensitivity(*s);
}

float SensitivityVM::sensitivityForSlider(float value) {
  return value / 20.0f + 0.05f;
}

float SensitivityVM::sliderForSensitivity(float sensitivity) {
  return (sensitivity - 0.05f) * 20.0f;
}

// One level spans two slider units, with fractions cut off: slider 5 is stored as 0.3, which
// scales to 2.5 and shows level 3.
int SensitivityVM::level(float sensitivity) {
  const float scaled = (sensitivity - 0.05f) * 10.0f;
  return int(std::trunc(scaled)) + 1;
}

void SensitivityVM::bindSlider(const os::rx::Observable<float>& values) {
  std::weak_ptr<SensitivityVM> weak = weak_from_this();
  values.skip(1)
      .subscribe([weak](float v) {
        if (auto self = weak.lock()) self->sliderMoved(v);
      })
      .disposed(disposeBag);
}

void SensitivityVM::bindOk(const os::rx::Observable<os::rx::Unit>& taps) {
  std::weak_ptr<SensitivityVM> weak = weak_from_this();
  taps.subscribe([weak](const os::rx::Unit&) {
        if (auto self = weak.lock()) self->confirm();
      })
      .disposed(disposeBag);
}

void SensitivityVM::sliderMoved(float value) {
  sliderValue = value;
  store(value);
}

void SensitivityVM::confirm() {
  // Subscribers run before the store below, so one that needs the stored value must put its work
  // off.
  openPreviousVCSubject.onNext({});
  store(sliderValue);
}

void SensitivityVM::store(float value) {
  Alarm alarm = data->creatingAlarm();
  alarm.sensitivity = sensitivityForSlider(value);
  data->setCreatingAlarm(alarm);
}

}  // namespace app
