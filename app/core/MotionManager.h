// MotionManager: the app's one wrapper of the motion sensors. start() runs
// the accelerometer, gyroscope and magnetometer at 20 samples a second and
// republishes each sample in variables; the trigger detection watches
// accelerometerAllVariable.
//
// What a caller may rely on:
//  - Every update interval is 0.05 s; device motion is never started.
//  - Samples are delivered on the queue current when start() is called (the
//    main queue from the main thread); start() from a thread with no current
//    queue is a programming error that stops the process.
//  - Variables give a new subscriber their latest value, then every sample,
//    also when unchanged; they keep their last values from one arming to the
//    next.
//  - AlarmManager::stop() stops the three sensors through motionManager.
// Main thread only.
#pragma once

#include <memory>
#include <tuple>

#include "os/device/CMMotionManager.h"
#include "os/rx/Rx.h"

namespace app {

using Triple = std::tuple<double, double, double>;

class MotionManager : public std::enable_shared_from_this<MotionManager> {
 public:
  // Made once, on first use; racing callers get the same object.
  static std::shared_ptr<MotionManager> shared();
  // Tests: the next shared() makes a new one.
  static void resetShared();

  MotionManager();

  void start();

  std::shared_ptr<os::device::CMMotionManager> motionManager;
  bool shouldSetInitValues = true;
  double initialXValue = 0;
  double initialYValue = 0;
  double initialZValue = 0;
  os::rx::DisposeBag disposeBag;
  os::rx::Variable<Triple> accelerometerAllVariable{Triple{0, 0, 0}};
  os::rx::Variable<double> accelerometerXVariable{0};
  os::rx::Variable<double> accelerometerYVariable{0};
  os::rx::Variable<double> accelerometerZVariable{0};
  os::rx::Variable<Triple> gyroscopeAllVariable{Triple{0, 0, 0}};
  os::rx::Variable<double> gyroscopeXVariable{0};
  os::rx::Variable<double> gyroscopeYVariable{0};
  os::rx::Variable<double> gyroscopeZVariable{0};
  os::rx::Variable<Triple> magnetometerAllVariable{Triple{0, 0, 0}};
  os::rx::Variable<double> magnetometerXVariable{0};
  os::rx::Variable<double> magnetometerYVariable{0};
  os::rx::Variable<double> magnetometerZVariable{0};
};

}  // namespace app
