// TriggerProvider: decides when an armed phone has been disturbed, for one
// armed alarm.
//
// What a caller may rely on:
//  - "movement" with a sensitivity: the sensors start; the first real
//    accelerometer sample (not all zeros) after the three skipped ones becomes
//    the baseline, and the callback runs for every later (or that) sample in
//    which an axis's magnitude has grown beyond the baseline's by more than
//    the sensitivity minus 0.03 g; at most once per sample.
//  - "proximity": monitoring is switched on and startedCovered records
//    whether the sensor is or becomes covered; the callback never runs.
//  - Any other trigger, or movement without a sensitivity: nothing at all.
//  - stop(), and releasing the provider, end the detection and remove the
//    proximity observer (observers do not pile up across armings).
// Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "app/core/Alarm.h"
#include "app/core/MotionManager.h"
#include "os/foundation/NotificationCenter.h"
#include "os/rx/Rx.h"

namespace app {

class TriggerProvider : public std::enable_shared_from_this<TriggerProvider> {
 public:
  explicit TriggerProvider(std::shared_ptr<MotionManager> motionManager = MotionManager::shared());
  ~TriggerProvider();

  void start(Alarm alarm, std::function<void()> callback);
  void stop();

  os::rx::DisposeBag disposeBag;
  std::shared_ptr<MotionManager> motionManager;
  os::ObserverToken observer;
  bool readyToArmTrigger = true;
  bool startedCovered = false;

  void checkMovement(const Triple& sample, double threshold, const std::function<void()>& callback);
  void proximityChanged();

 private:
  void removeObserver();
};

}  // namespace app
