/*
 * Follows an armed alarm on the virtual clock: one second after creation the model arms and the
 * sensors start, a movement shows the popup and starts the disarm delay, and the end of that delay
 * fires the alarm unless a disarm tap comes first. arm() sets the shared active alarm before it
 * creates the model, which takes its title and delay from there. Results are read from the global
 * alarm state, the simulated hardware and the logged events, all shared by the whole process and
 * put back by the base fixture.
 */
#include "CoreTestSupport.h"
#include "app/core/ArmedAlarmVM.h"

namespace app {
namespace {

using os::device::AVCaptureDevice;
using os::device::MotionSampleSource;
using os::device::Vibration;

class ArmedAlarmVMTest : public testing::CoreTest {
 protected:
  // Subscribes before the clock moves, so the arming event, due one second after create(), cannot
  // be missed.
  std::shared_ptr<ArmedAlarmVM> arm(const Alarm& alarm) {
    AlarmsData::shared()->activeAlarm = alarm;
    auto vm = ArmedAlarmVM::create();
    vm->alarmArmed.subscribe([this](const os::rx::Unit&) { ++armedEvents; }).disposed(bag);
    vm->popupVisibleSubject.subscribe([this](bool v) { popups.push_back(v); }).disposed(bag);
    vm->bindDisarm(disarmTaps);
    return vm;
  }
  // Arms, lets the baseline settle and shoves the phone.
  void armAndShove(const std::shared_ptr<ArmedAlarmVM>&) {
    // The first second completes the arming and starts the sensors; the next 0.2 s delivers
    // samples at rest, against which the shove is then measured.
    vt_.advance(1.0);
    vt_.advance(0.2);
    MotionSampleSource::shared().setLiveAcceleration(0.6, 0, -1);
    // The trigger has to fall at the very end of this step, since tests count the disarm delay
    // from here: the three-second default is still pending after 2.999 s and over after 3.0 s.
    vt_.advance(0.05);
    triggeredAt = os::dispatch::uptime();
  }
  // Counts in the social logger's records because that receiver gets events without a tracker, and
  // this fixture creates none. Each comparison adds 0 or 1.
  size_t firedEvents() {
    size_t n = 0;
    for (const auto& r : os::outside::SocialEventLogger::records()) n += r.name == "Alarm Fired";
    return n;
  }

  os::rx::PublishSubject<os::rx::Unit> disarmTaps;
  int armedEvents = 0;
  std::vector<bool> popups;
  double triggeredAt = 0;
  os::rx::DisposeBag bag;
};

TEST_F(ArmedAlarmVMTest, ArmsOneSecondAfterCreation) {
  setAlarmState(AlarmState::arming);
  auto vm = arm(makeAlarm("Bike", {Action::ring}, 5, 2, 0.15f));
  EXPECT_EQ(vm->title, "Bike");
  EXPECT_EQ(vm->disarmDelay, 2);
  // Stops a millisecond short of the deadline, then crosses it, so arming too early fails as
  // surely as arming too late.
  vt_.advance(0.999);
  EXPECT_EQ(armedEvents, 0);
  EXPECT_EQ(alarmState(), AlarmState::arming);
  vt_.advance(0.001);
  EXPECT_EQ(armedEvents, 1);
  EXPECT_EQ(alarmState(), AlarmState::armed);
  EXPECT_TRUE(MotionManager::shared()->motionManager->isAccelerometerActive());
  EXPECT_TRUE(MotionManager::shared()->motionManager->isGyroActive());
  EXPECT_TRUE(MotionManager::shared()->motionManager->isMagnetometerActive());
}

TEST_F(ArmedAlarmVMTest, StartTimerArmsTheStateEvenWhenTheModelIsGone) {
  setAlarmState(AlarmState::arming);
  // Drops the test's only reference to the model at once. The state change at one second does not
  // depend on the model, but the alarmArmed event does, so the state becomes armed and no event is
  // counted.
  arm(makeAlarm("Bike", {Action::ring}, 5, 2, 0.15f)).reset();
  vt_.advance(1.0);
  EXPECT_EQ(alarmState(), AlarmState::armed);
  EXPECT_EQ(armedEvents, 0);
}

TEST_F(ArmedAlarmVMTest, UntitledAlarmAndDefaultDisarmDelay) {
  Alarm a = makeAlarm("x", {Action::vibration, Action::flashlight}, 1, 0, 0.15f);
  a.name.reset();
  // Having no delay differs from the 0 given above: it selects the default of 3 seconds, which the
  // steps of 2.999 and 0.001 below pin down.
  a.disarmDelay.reset();
  auto vm = arm(a);
  EXPECT_EQ(vm->title, "empty_name");
  EXPECT_EQ(AlarmManager::shared()->alarmActions(), (AlarmActions{false, true, true}));
  armAndShove(vm);
  EXPECT_EQ(popups, std::vector<bool>{true});
  vt_.advance(2.999);
  EXPECT_NE(alarmState(), AlarmState::fired);
  vt_.advance(0.001);
  EXPECT_EQ(alarmState(), AlarmState::fired);
  EXPECT_EQ(Vibration::count(), 1u);
  EXPECT_TRUE(AVCaptureDevice::isTorchLit());
  EXPECT_EQ(firedEvents(), 1u);
}

TEST_F(ArmedAlarmVMTest, ManyTriggersGiveOnePopupAndOneDisarmTimer) {
  auto vm = arm(makeAlarm("Bike", {Action::ring}, 5, 2, 0.15f));
  armAndShove(vm);
  EXPECT_FALSE(MotionManager::shared()->motionManager->isAccelerometerActive())
      << "sensors stop at the first trigger";
  vm->popupVisibleSubject.onNext(true);  // nobody hears it any more
  EXPECT_EQ(popups, std::vector<bool>{true});
  vt_.advance(2.0);
  EXPECT_EQ(alarmState(), AlarmState::fired);
  EXPECT_TRUE(os::device::AVAudioPlayer::anyPlaying());
  vt_.advance(5.0);
  EXPECT_EQ(firedEvents(), 1u);
}

TEST_F(ArmedAlarmVMTest, RightPinWithinTheDelayMeansNoFiring) {
  auto vm = arm(makeAlarm("Bike", {Action::ring}, 5, 2, 0.15f));
  armAndShove(vm);
  vt_.advance(1.0);
  // The tap comes one second into a two-second delay; the five seconds after it would show a timer
  // that was still running.
  disarmTaps.onNext({});
  vt_.advance(5.0);
  EXPECT_NE(alarmState(), AlarmState::fired);
  EXPECT_EQ(firedEvents(), 0u);
  EXPECT_EQ(os::device::AVAudioPlayer::playCount(), 0u);
}

TEST_F(ArmedAlarmVMTest, DisarmEndsTriggerDetection) {
  auto vm = arm(makeAlarm("Bike", {Action::ring}, 5, 2, 0.15f));
  vt_.advance(1.0);
  vt_.advance(0.2);  // the baseline is taken
  disarmTaps.onNext({});
  EXPECT_FALSE(MotionManager::shared()->motionManager->isAccelerometerActive());
  // The next arming starts the shared sensors again: the disarmed model, still
  // alive, must not take that movement for a theft.
  MotionManager::shared()->start();
  MotionSampleSource::shared().setLiveAcceleration(0.6, 0, -1);
  vt_.advance(0.5);
  EXPECT_TRUE(popups.empty());
  // Longer than the two-second disarm delay, so a timer started by the second movement would have
  // fired by now.
  vt_.advance(5.0);
  EXPECT_NE(alarmState(), AlarmState::fired);
  EXPECT_EQ(firedEvents(), 0u);
}

TEST_F(ArmedAlarmVMTest, ReleasingTheModelCancelsItsPendingDisarmTimer) {
  auto vm = arm(makeAlarm("Bike", {Action::ring}, 5, 2, 0.15f));
  armAndShove(vm);
  ASSERT_EQ(popups, std::vector<bool>{true});
  // nextDeadline() is negative when nothing is scheduled. Checking it before and after the release
  // shows that the timer existed and went away with the model.
  EXPECT_GE(vt_.nextDeadline(), 0) << "the disarm delay is running";
  vm.reset();
  EXPECT_LT(vt_.nextDeadline(), 0) << "nothing left on the clock";
  vt_.advance(5.0);
  EXPECT_NE(alarmState(), AlarmState::fired);
  EXPECT_EQ(firedEvents(), 0u);
}

TEST_F(ArmedAlarmVMTest, AlreadyFiredStartsNothingMoreButSendsAgain) {
  setAlarmState(AlarmState::fired);
  auto vm = arm(makeAlarm("Bike", {Action::vibration}, 5, 1, 0.15f));
  armAndShove(vm);
  // Arming inside armAndShove() has overwritten the state set at the top, so it is set to fired
  // again before the one-second delay ends. The actions are then skipped, while the event is still
  // logged.
  setAlarmState(AlarmState::fired);
  vt_.advance(1.0);
  EXPECT_EQ(Vibration::count(), 0u);
  EXPECT_EQ(firedEvents(), 1u);
}

TEST_F(ArmedAlarmVMTest, AlarmWithoutActionsFiresSilently) {
  Alarm a = makeAlarm("Bare", {}, 1, 1, 0.15f);
  // Leaves no action list at all, which is a different case from the empty list passed to
  // makeAlarm().
  a.actions.reset();
  auto vm = arm(a);
  armAndShove(vm);
  vt_.advance(1.0);
  EXPECT_EQ(alarmState(), AlarmState::fired);
  EXPECT_EQ(firedEvents(), 1u);
  EXPECT_EQ(Vibration::count(), 0u);
  EXPECT_FALSE(os::device::AVAudioPlayer::anyPlaying());
  // This tap comes after the firing rather than during the delay, and it must still clear
  // everything the model has scheduled.
  disarmTaps.onNext({});
  vt_.advance(1.0);
  EXPECT_LT(vt_.nextDeadline(), 0) << "disarmed: no tick, no timer left";
}

}  // namespace
}  // namespace app
