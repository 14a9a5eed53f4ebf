/*
 * Drives an armed alarm through a chain of one-shot steps: the start timer begins trigger
 * detection, a trigger goes through popupVisibleSubject to the disarm countdown, and that timer
 * starts the outputs. The model's own subscription to popupVisibleSubject links trigger and
 * countdown, so any emission of it starts the countdown. disarm() can break the chain at each
 * stage.
 */
#include "app/core/ArmedAlarmVM.h"

namespace app {

std::shared_ptr<ArmedAlarmVM> ArmedAlarmVM::create() {
  auto vm = std::make_shared<ArmedAlarmVM>();
  // setup() uses weak_from_this(), which is still empty while the constructor runs.
  vm->setup();
  return vm;
}

// motionManager is declared before triggerProvider and so is ready when passed to it. Delays and
// title are read once here, while the actions are read from the store when the alarm fires.
ArmedAlarmVM::ArmedAlarmVM()
    : alarmManager(AlarmManager::shared()),
      data(AlarmsData::shared()),
      motionManager(MotionManager::shared()),
      eventManager(std::make_shared<EventManager>()),
      triggerProvider(std::make_shared<TriggerProvider>(motionManager)) {
  armDelay = data->activeAlarm.armDelay;
  disarmDelay = data->activeAlarm.disarmDelay;
  title = data->activeAlarm.name.value_or("empty_name");
}

ArmedAlarmVM::~ArmedAlarmVM() {
  // A pending timer would only find the model gone; the start timer still
  // has its state change to make, so only the disarm timer is cancelled.
  if (disarmTimer) disarmTimer->invalidate();
}

void ArmedAlarmVM::setup() {
  std::weak_ptr<ArmedAlarmVM> weak = weak_from_this();
  popupVisibleSubject
      .subscribe([weak](bool) {
        if (auto self = weak.lock()) self->startDisarmCountdown();
      })
      .disposed(disposeBag);
  armTimer = os::dispatch::Timer::scheduled(kArmStartDelay, false, [weak](os::dispatch::Timer&) {
    if (auto self = weak.lock()) self->armAlarm();
    // Outside the test for the model, so the state changes even without it. With a live model,
    // alarmArmed has already emitted by now, and its subscribers still see the earlier state.
    setAlarmState(AlarmState::armed);
  });
}

void ArmedAlarmVM::bindDisarm(const os::rx::Observable<os::rx::Unit>& disarmEvents) {
  std::weak_ptr<ArmedAlarmVM> weak = weak_from_this();
  disarmEvents
      .subscribe([weak](const os::rx::Unit&) {
        if (auto self = weak.lock()) self->disarm();
      })
      .disposed(disposeBag);
}

void ArmedAlarmVM::armAlarm() {
  std::weak_ptr<ArmedAlarmVM> weak = weak_from_this();
  triggerProvider->start(data->activeAlarm, [weak] {
    if (auto self = weak.lock()) self->onTrigger();
  });
  alarmArmed.onNext({});
}

void ArmedAlarmVM::onTrigger() {
  popupVisibleSubject.onNext(true);
}

void ArmedAlarmVM::startDisarmCountdown() {
  // Silences the subject, so a further trigger cannot start a second countdown.
  popupVisibleSubject.dispose();
  alarmManager->stop();
  const double delay = disarmDelay ? double(*disarmDelay) : kDefaultDisarmDelay;
  std::weak_ptr<ArmedAlarmVM> weak = weak_from_this();
  disarmTimer = os::dispatch::Timer::scheduled(delay, false, [weak](os::dispatch::Timer&) {
    if (auto self = weak.lock()) self->fireAlarm();
  });
}

void ArmedAlarmVM::fireAlarm() {
  // Outputs that already run are not started again; only the event below is sent once more.
  if (alarmState() != AlarmState::fired) {
    AlarmActions a = alarmManager->alarmActions();
    alarmManager->soundManager->startAlarm(a.ring, a.vibration, a.flashlight);
    setAlarmState(AlarmState::fired);
  }
  eventManager->logEvent("Alarm Fired", EventManager::alarmProperties(data->activeAlarm));
}

void ArmedAlarmVM::disarm() {
  alarmManager->stop();
  triggerProvider->stop();
  // Null until a first trigger has started the countdown.
  if (disarmTimer) disarmTimer->invalidate();
  if (armTimer) armTimer->invalidate();
}

}  // namespace app
