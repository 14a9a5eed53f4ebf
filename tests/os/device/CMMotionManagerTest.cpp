/*
 * Checks the motion manager's timing and data by advancing a virtual clock: a shared sample source
 * supplies the readings, and the manager delivers them through a queue at the interval set for
 * each sensor. Because the source is shared by the process, the fixture resets it around each
 * test, so a changed acceleration does not leak into the next one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "os/device/CMMotionManager.h"

namespace os::device {
namespace {

class CMMotionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { MotionSampleSource::shared().reset(); }
  void TearDown() override { MotionSampleSource::shared().reset(); }
  // Moves only when a test advances it, which makes the number of samples exact.
  os::dispatch::VirtualTime vt_;
};

TEST_F(CMMotionManagerTest, DeliversOneSampleEveryIntervalOnTheQueue) {
  CMMotionManager m;
  m.setAccelerometerUpdateInterval(0.05);
  std::vector<CMAccelerometerData> got;
  bool onMain = true;
  m.startAccelerometerUpdatesToQueue(
      os::dispatch::Queue::main(),
      [&](const std::optional<CMAccelerometerData>& d, const ErrorPtr& e) {
        onMain = onMain && os::dispatch::isMainThread();
        EXPECT_FALSE(e);
        ASSERT_TRUE(d);
        got.push_back(*d);
      });
  EXPECT_TRUE(m.isAccelerometerActive());
  // The first sample comes after a full interval, not at the start: nothing at 0.049, one at 0.05.
  vt_.advance(0.049);
  EXPECT_TRUE(got.empty());
  vt_.advance(0.001);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].acceleration.z, -1);
  MotionSampleSource::shared().setLiveAcceleration(0.3, 0.1, -0.9);
  vt_.advance(1.0);
  // One sample at 0.05 and twenty more in the following second, the last at 1.05.
  EXPECT_EQ(got.size(), 21u);
  EXPECT_DOUBLE_EQ(got.back().acceleration.x, 0.3);
  EXPECT_DOUBLE_EQ(got.back().timestamp, 1.05);
  EXPECT_TRUE(onMain);
  ASSERT_TRUE(m.accelerometerData());
  EXPECT_DOUBLE_EQ(m.accelerometerData()->acceleration.y, 0.1);

  m.stopAccelerometerUpdates();
  EXPECT_FALSE(m.isAccelerometerActive());
  vt_.advance(1.0);
  EXPECT_EQ(got.size(), 21u);
}

TEST_F(CMMotionManagerTest, SensorsRunIndependentlyAndStopWithTheManager) {
  int accel = 0, gyro = 0, mag = 0, motion = 0;
  {
    CMMotionManager m;
    m.setAccelerometerUpdateInterval(0.05);
    m.setGyroUpdateInterval(0.1);
    m.setMagnetometerUpdateInterval(0.25);
    m.setDeviceMotionUpdateInterval(0.5);
    auto q = os::dispatch::Queue::main();
    m.startAccelerometerUpdatesToQueue(q, [&](auto&, auto&) { ++accel; });
    m.startGyroUpdatesToQueue(q, [&](auto&, auto&) { ++gyro; });
    m.startMagnetometerUpdatesToQueue(q, [&](auto&, auto&) { ++mag; });
    m.startDeviceMotionUpdatesToQueue(q, [&](auto&, auto&) { ++motion; });
    // One second divided by the intervals: 1/0.05 = 20, 1/0.1 = 10, 1/0.25 = 4 and 1/0.5 = 2.
    vt_.advance(1.0);
    EXPECT_EQ(accel, 20);
    EXPECT_EQ(gyro, 10);
    EXPECT_EQ(mag, 4);
    EXPECT_EQ(motion, 2);
    m.stopGyroUpdates();
    vt_.advance(1.0);
    EXPECT_EQ(gyro, 10);
    EXPECT_EQ(accel, 40);
  }
  // The manager was destroyed with its updates still running. Its handlers refer to local
  // counters, so delivery must end with it.
  vt_.advance(1.0);
  EXPECT_EQ(accel, 40);
  EXPECT_EQ(mag, 8);
}

TEST_F(CMMotionManagerTest, DeviceMotionSeparatesGravityFromUserAcceleration) {
  CMMotionManager m;
  m.setDeviceMotionUpdateInterval(0.05);
  std::vector<CMDeviceMotion> got;
  m.startDeviceMotionUpdatesToQueue(
      os::dispatch::Queue::main(),
      [&](const std::optional<CMDeviceMotion>& d, auto&) { got.push_back(*d); });
  vt_.advance(0.05);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].gravity.z, -1);
  EXPECT_DOUBLE_EQ(got[0].userAcceleration.z, 0);
  MotionSampleSource::shared().setLiveAcceleration(0.5, 0, -1);  // a shove along x
  vt_.advance(0.05);
  // Gravity follows a new reading slowly: it takes 0.05 of the 0.5 along x, and the remaining 0.45
  // counts as the user's movement. The two parts add up to the reading.
  EXPECT_NEAR(got[1].userAcceleration.x, 0.45, 1e-12);
  EXPECT_NEAR(got[1].gravity.x, 0.05, 1e-12);
}

TEST_F(CMMotionManagerTest, NullQueueIsAProgrammingError) {
  CMMotionManager m;
  // The missing queue is reported by an exception at the call, not through the handler's error.
  EXPECT_THROW(m.startAccelerometerUpdatesToQueue(nullptr, nullptr), os::Exception);
}

}  // namespace
}  // namespace os::device
