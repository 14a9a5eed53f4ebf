// ArmedAlarmVM: runs an armed alarm for the armed screen.
//
// What a caller may rely on (times on the dispatch clock, main run loop):
//  - 1.0 s after create(): trigger detection starts for a copy of the active
//    alarm, alarmArmed emits and the alarm state becomes armed (the state
//    also when the model is already gone).
//  - The first trigger emits true on popupVisibleSubject (which then goes
//    silent for good), stops sensors and outputs, and starts the disarm delay:
//    the alarm's disarm delay, 3 s when it has none.
//  - When the delay runs out: unless the state is already fired, the outputs
//    start with the active alarm's actions and the state becomes fired;
//    "Alarm Fired" is sent either way.
//  - Each event of the stream given to bindDisarm() stops sensors and
//    outputs, ends trigger detection and cancels both timers.
//  - Timers and subscriptions hold the model weakly. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/AlarmManager.h"
#include "app/core/AlarmsData.h"
#include "app/core/EventManager.h"
#include "app/core/MotionManager.h"
#include "app/core/TriggerProvider.h"
#include "os/dispatch/Dispatch.h"
#include "os/rx/Rx.h"

namespace app {

inline constexpr double kArmStartDelay = 1.0;
inline constexpr double kDefaultDisarmDelay = 3.0;

class ArmedAlarmVM : public std::enable_shared_from_this<ArmedAlarmVM> {
 public:
  // Makes the model and runs its set-up (the start timer).
  static std::shared_ptr<ArmedAlarmVM> create();
  ArmedAlarmVM();
  ~ArmedAlarmVM();

  void bindDisarm(const os::rx::Observable<os::rx::Unit>& disarmEvents);

  std::optional<int64_t> armDelay;
  std::optional<int64_t> disarmDelay;
  os::rx::PublishSubject<os::rx::Unit> alarmArmed;
  os::rx::PublishSubject<bool> popupVisibleSubject;
  os::dispatch::TimerPtr armTimer;
  os::dispatch::TimerPtr disarmTimer;
  std::string title;
  std::shared_ptr<AlarmManager> alarmManager;
  std::shared_ptr<AlarmsData> data;
  os::rx::DisposeBag disposeBag;
  std::shared_ptr<MotionManager> motionManager;
  std::shared_ptr<EventManager> eventManager;
  std::shared_ptr<TriggerProvider> triggerProvider;
  bool readyToArmAlarm = true;

 private:
  void setup();
  void armAlarm();
  void onTrigger();
  void startDisarmCountdown();
  void fireAlarm();
  void disarm();
};

}  // namespace app
