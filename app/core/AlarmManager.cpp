/*
 * Links the active alarm's action list to the sensors and the sound manager. alarmActions() turns
 * the list into the flags that SoundManager::startAlarm takes, and stop() ends both sensing and
 * output. No alarm data is cached here, so a change of active alarm shows in the next call.
 */
#include "app/core/AlarmManager.h"

#include <algorithm>

#include "app/core/SharedInstance.h"

namespace app {
namespace {
SharedInstance<AlarmManager>& sharedSlot() {
  static auto* s = new SharedInstance<AlarmManager>;
  return *s;
}
}  // namespace

std::shared_ptr<AlarmManager> AlarmManager::shared() {
  return sharedSlot().get([] {
    return std::make_shared<AlarmManager>(AlarmsData::shared(), MotionManager::shared(),
                                          std::make_shared<SoundManager>());
  });
}

void AlarmManager::resetShared() {
  // Whoever still holds the old shared_ptr keeps that object alive and no longer shares it with
  // new callers of shared().
  sharedSlot().reset();
}

AlarmManager::AlarmManager(std::shared_ptr<AlarmsData> data,
                           std::shared_ptr<MotionManager> motionManager,
                           std::shared_ptr<SoundManager> soundManager)
    : data(std::move(data)),
      motionManager(std::move(motionManager)),
      soundManager(std::move(soundManager)) {}

AlarmActions AlarmManager::alarmActions() const {
  AlarmActions a;
  const auto& actions = data->activeAlarm.actions;
  if (!actions) return a;
  // Tests presence only, so duplicates and order in the list make no difference.
  auto has = [&](Action x) {
    return std::find(actions->begin(), actions->end(), x) != actions->end();
  };
  a.ring = has(Action::ring);
  a.vibration = has(Action::vibration);
  a.flashlight = has(Action::flashlight);
  return a;
}

void AlarmManager::stop() {
  auto& m = motionManager->motionManager;
  m->stopAccelerometerUpdates();
  m->stopGyroUpdates();
  m->stopMagnetometerUpdates();
  soundManager->stopAlarm();
}

}  // namespace app
