// AlarmManager: knows which outputs the active alarm wants and stops sensors
// and outputs in one call. The armed-state logic uses the shared one; the
// application delegate keeps its own.
//
// What a caller may rely on:
//  - alarmActions() reads the active alarm's actions at the time of the call;
//    all three flags are false when it has none.
//  - stop() stops accelerometer, gyroscope and magnetometer updates, in that
//    order, then the outputs (SoundManager::stopAlarm).
// Main thread only.
#pragma once

#include <memory>

#include "app/core/AlarmsData.h"
#include "app/core/MotionManager.h"
#include "app/core/SoundManager.h"

namespace app {

struct AlarmActions {
  bool ring = false;
  bool vibration = false;
  bool flashlight = false;
  bool operator==(const AlarmActions&) const = default;
};

class AlarmManager {
 public:
  // Made once, on first use (thread-safely: racing callers get the same
  // object), with the shared store and motion manager and a SoundManager of
  // its own.
  static std::shared_ptr<AlarmManager> shared();
  static void resetShared();

  AlarmManager(std::shared_ptr<AlarmsData> data, std::shared_ptr<MotionManager> motionManager,
               std::shared_ptr<SoundManager> soundManager);

  AlarmActions alarmActions() const;
  void stop();

  std::shared_ptr<AlarmsData> data;
  std::shared_ptr<MotionManager> motionManager;
  std::shared_ptr<SoundManager> soundManager;
};

}  // namespace app
