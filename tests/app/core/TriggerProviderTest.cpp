/*
 * Feeds simulated acceleration and proximity to a trigger provider and counts its callbacks. For
 * movement, the first samples are skipped, the next one that is not all zero becomes the baseline,
 * and later samples are compared with it by magnitude on each axis. The baseline and the flag
 * asking for it live in the shared motion manager, not in the provider. Proximity only records
 * that the sensor was covered, and the other triggers start no detection.
 */
#include "CoreTestSupport.h"
#include "app/core/TriggerProvider.h"
#include "os/foundation/NotificationCenter.h"

namespace app {
namespace {

using os::device::MotionSampleSource;

class TriggerProviderTest : public testing::CoreTest {
 protected:
  // The caller must keep the returned pointer, because detection ends when the provider is
  // released.
  std::shared_ptr<TriggerProvider> startWith(const Alarm& alarm) {
    auto p = std::make_shared<TriggerProvider>(MotionManager::shared());
    p->start(alarm, [this] { ++triggers; });
    return p;
  }
  // One accelerometer sample per call (the sensors run at 0.05 s).
  void sample(double x, double y, double z) {
    // Set before the clock moves, so the sample that falls due in this step already reads the new
    // values.
    MotionSampleSource::shared().setLiveAcceleration(x, y, z);
    vt_.advance(0.05);
  }
  int triggers = 0;
};

TEST_F(TriggerProviderTest, ThresholdIsSensitivityLessThreeHundredthsOnAnyAxis) {
  // Sensitivity 0.15: threshold 0.12 (as doubles: 0.15f widened, less 0.03).
  const double threshold = double(0.15f) - 0.03;
  struct Case {
    const char* what;
    double x, y, z;
    bool fires;
  };
  // The baseline is (0, 0, -1). At z = -1.13 the magnitude grows by 0.13, above 0.12, and fires;
  // at z = -0.2 it falls by 0.8 and does not. Growth equal to the threshold is not enough, and a
  // change of sign alone counts as no growth.
  for (const Case& c : {
           Case{"x grows by 0.13", 0.13, 0, -1, true},
           Case{"x grows by the threshold exactly", threshold, 0, -1, false},
           Case{"y grows by 0.13 the other way", 0, -0.13, -1, true},
           Case{"z grows", 0, 0, -1.13, true},
           Case{"z shrinks a lot", 0, 0, -0.2, false},
           Case{"x reverses sign without growing", -0.0, 0, 1.0, false},
       }) {
    triggers = 0;
    MotionSampleSource::shared().setLiveAcceleration(0, 0, -1);
    auto p = startWith(makeAlarm("M", {}, 1, 1, 0.15f));
    vt_.advance(0.10);  // skipped: the variable's current value and two samples
    EXPECT_EQ(triggers, 0) << c.what;
    sample(0, 0, -1);  // the baseline
    EXPECT_EQ(triggers, 0) << c.what;
    sample(c.x, c.y, c.z);
    EXPECT_EQ(triggers, c.fires ? 1 : 0) << c.what;
    // The cases share one motion manager, so the sensor is stopped before the next provider starts
    // its own detection.
    MotionManager::shared()->motionManager->stopAccelerometerUpdates();
  }
}

TEST_F(TriggerProviderTest, ZeroSamplesAreNoBaselineAndEveryLaterExcessCalls) {
  MotionSampleSource::shared().setLiveAcceleration(0, 0, 0);
  auto p = startWith(makeAlarm("M", {}, 1, 1, 0.15f));
  // Ten samples pass, all zero, and the manager still waits for a baseline.
  vt_.advance(0.5);
  EXPECT_TRUE(MotionManager::shared()->shouldSetInitValues) << "zeros are ignored";
  sample(0.0, -0.98, 0.1);
  EXPECT_FALSE(MotionManager::shared()->shouldSetInitValues);
  // The baseline is kept as a magnitude: -0.98 is stored as 0.98, so the later 0.5 on this axis
  // counts as a decrease.
  EXPECT_DOUBLE_EQ(MotionManager::shared()->initialYValue, 0.98);
  sample(0.0, 0.5, 0.1);
  EXPECT_EQ(triggers, 0) << "a smaller magnitude never triggers";
  sample(0.5, 0.5, 0.1);
  sample(0.5, 0.5, 0.1);
  // On x, 0.5 against a baseline of 0 exceeds 0.12 both times. The provider does not stop after
  // its first call, so callbacks must bear repeats.
  EXPECT_EQ(triggers, 2) << "every sample beyond the threshold calls again";
  p.reset();
  sample(0.9, 0.9, 0.9);
  EXPECT_EQ(triggers, 2) << "released provider, detection over";
}

TEST_F(TriggerProviderTest, NegativeThresholdTriggersOnTheBaselineSample) {
  // The threshold is 0.01 - 0.03 = -0.02. The baseline sample is itself compared, and its growth
  // of 0 already lies above that.
  auto p = startWith(makeAlarm("M", {}, 1, 1, 0.01f));
  vt_.advance(0.10);
  sample(0, 0, -1);
  EXPECT_EQ(triggers, 1);
}

TEST_F(TriggerProviderTest, OtherTriggersStartNoDetection) {
  // Movement without a sensitivity has no threshold to compute, so it must leave the accelerometer
  // off like the other triggers.
  Alarm noSensitivity = makeAlarm("M", {}, 1, 1, 0.1f);
  noSensitivity.sensitivity.reset();
  for (const Alarm& a : {noSensitivity, makeAlarm("D", {}, 1, 1, 0.1f, Trigger::distance),
                         makeAlarm("Mic", {}, 1, 1, 0.1f, Trigger::microphone),
                         makeAlarm("None", {}, 1, 1, 0.1f, std::nullopt)}) {
    auto p = startWith(a);
    EXPECT_FALSE(MotionManager::shared()->motionManager->isAccelerometerActive()) << *a.name;
    sample(1, 1, 1);
    EXPECT_EQ(triggers, 0) << *a.name;
  }
}

TEST_F(TriggerProviderTest, ProximityRecordsCoveringAndNeverTriggers) {
  auto device = os::device::UIDevice::currentDevice();
  auto& center = os::NotificationCenter::defaultCenter();
  // The notification centre is shared by the process, so observers are counted relative to what
  // was there before.
  const size_t before = center.observerCount();
  {
    auto p = startWith(makeAlarm("P", {}, 1, 1, 0.1f, Trigger::proximity));
    EXPECT_TRUE(device->isProximityMonitoringEnabled());
    EXPECT_FALSE(p->startedCovered);
    device->setSensorCovered(true);
    EXPECT_TRUE(p->startedCovered);
    device->setSensorCovered(false);
    // The record latches: uncovering the sensor does not clear it.
    EXPECT_TRUE(p->startedCovered);
    EXPECT_EQ(triggers, 0);
    EXPECT_EQ(center.observerCount(), before + 1);
    p->stop();
    EXPECT_EQ(center.observerCount(), before) << "a stopped provider removes its observer";
  }
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto p = startWith(makeAlarm("P", {}, 1, 1, 0.1f, Trigger::proximity));
    // Starting again without a stop must first drop the old observer; otherwise the count would be
    // two above the baseline.
    p->start(makeAlarm("P", {}, 1, 1, 0.1f, Trigger::proximity), [] {});
    EXPECT_EQ(center.observerCount(), before + 1) << "a restart replaces its observer";
  }
  // The loop never called stop(), so it is the provider's release that removed the observer.
  EXPECT_EQ(center.observerCount(), before) << "released providers leave nothing behind";
  EXPECT_TRUE(device->isProximityMonitoringEnabled()) << "monitoring stays on";
}

class RecordedMotionTest : public testing::CoreTest,
                           public ::testing::WithParamInterface<std::pair<float, bool>> {};

TEST_P(RecordedMotionTest, ReplayedPickupTriggersOnlyAtLowSensitivity) {
  auto [sensitivity, fires] = GetParam();
  os::ErrorPtr error;
  auto rec = os::device::MotionRecording::readCSV(std::string(MORVI_TEST_FIXTURES) + "/pickup.csv",
                                                  &error);
  ASSERT_TRUE(rec) << error->localizedDescription();
  double firstTrigger = -1;
  auto p = std::make_shared<TriggerProvider>(MotionManager::shared());
  p->start(makeAlarm("Bag", {Action::ring}, 1, 3, sensitivity), [&] {
    // The callback repeats while the movement lasts, so only the first time is kept; -1 means it
    // never came.
    if (firstTrigger < 0) firstTrigger = os::dispatch::uptime();
  });
  MotionSampleSource::shared().play(*rec);
  vt_.advance(3.5);
  if (fires) {
    // The bounds are absolute uptimes, so the provider and the replay are both started before the
    // clock is moved.
    EXPECT_GT(firstTrigger, 1.0) << "not while the phone lies still";
    EXPECT_LT(firstTrigger, 1.5);
  } else {
    EXPECT_LT(firstTrigger, 0) << "triggered at " << firstTrigger;
  }
}

// The thresholds are 0.02, 0.07, 0.22 and 0.47. The recorded pickup must therefore exceed its
// baseline by more than 0.07 on some axis, but by no more than 0.22.
INSTANTIATE_TEST_SUITE_P(Sensitivities, RecordedMotionTest,
                         ::testing::Values(std::pair{0.05f, true}, std::pair{0.1f, true},
                                           std::pair{0.25f, false}, std::pair{0.5f, false}));

}  // namespace
}  // namespace app
