/*
 * Subscribes to the proximity sensor or the accelerometer, as the alarm's trigger asks. Movement
 * samples are compared with a baseline held in the MotionManager, while proximity changes only
 * update a flag.
 */
#include "app/core/TriggerProvider.h"

#include <cmath>

#include "os/device/UIDevice.h"

namespace app {

TriggerProvider::TriggerProvider(std::shared_ptr<MotionManager> motionManager)
    : motionManager(std::move(motionManager)) {}

TriggerProvider::~TriggerProvider() {
  removeObserver();
}

void TriggerProvider::removeObserver() {
  if (observer) os::NotificationCenter::defaultCenter().removeObserver(observer);
  // Clearing the token makes a second call harmless, as when the destructor follows stop().
  observer = {};
}

void TriggerProvider::stop() {
  removeObserver();
  disposeBag = os::rx::DisposeBag();
}

void TriggerProvider::start(Alarm alarm, std::function<void()> callback) {
  // The handlers hold a weak reference so that a subscription doesn't keep the provider alive. It
  // is empty unless a shared_ptr owns the provider, and the handlers then do nothing.
  std::weak_ptr<TriggerProvider> weak = weak_from_this();
  if (alarm.trigger == Trigger::proximity) {
    auto device = os::device::UIDevice::currentDevice();
    startedCovered = device->proximityState();
    device->setProximityMonitoringEnabled(true);
    removeObserver();
    observer = os::NotificationCenter::defaultCenter().addObserver(
        os::device::UIDeviceProximityStateDidChangeNotification, device.get(), nullptr,
        [weak](const os::Notification&) {
          if (auto self = weak.lock()) self->proximityChanged();
        });
    return;
  }
  if (alarm.trigger == Trigger::movement && alarm.sensitivity) {
    const double threshold = double(*alarm.sensitivity) + -0.03;
    // Set before the sensors start, so the first usable sample replaces a baseline left by an
    // earlier arming.
    motionManager->shouldSetInitValues = true;
    motionManager->start();
    motionManager->accelerometerAllVariable.asDriver()
        .skip(3)
        .drive([weak, threshold, callback](const Triple& sample) {
          if (auto self = weak.lock()) self->checkMovement(sample, threshold, callback);
        })
        .disposed(disposeBag);
  }
}

void TriggerProvider::checkMovement(const Triple& sample, double threshold,
                                    const std::function<void()>& callback) {
  auto [x, y, z] = sample;
  MotionManager& m = *motionManager;
  if (m.shouldSetInitValues) {
    // The flag stays set here, so the next sample is tried as the baseline.
    if (x == 0.0 && y == 0.0 && z == 0.0) return;
    m.initialXValue = std::abs(x);
    m.initialYValue = std::abs(y);
    m.initialZValue = std::abs(z);
    m.shouldSetInitValues = false;
  }
  // With a baseline of 1.0 and a threshold of 0.47, z = -1.5 gives 0.5 and fires; z = 0.2 gives
  // -0.8 and doesn't.
  if (std::abs(x) - m.initialXValue > threshold || std::abs(y) - m.initialYValue > threshold ||
      std::abs(z) - m.initialZValue > threshold) {
    if (callback) callback();
  }
}

void TriggerProvider::proximityChanged() {
  // Once true, the flag stays so until start() reads the sensor again.
  if (!startedCovered) startedCovered = true;
}

}  // namespace app
