// os::device::CMMotionManager: the motion sensors (accelerometer, gyroscope,
// magnetometer, and the fused device motion) delivering samples at a set
// interval.
//
// What a caller may rely on:
//  - start...Updates(queue, handler) delivers one sample every update
//    interval on `queue`, on the dispatch clock (so a test drives it with
//    VirtualTime), the first one interval after the start. Samples are read
//    from MotionSampleSource::shared() at delivery time. The handler gets the
//    sample and a null error.
//  - The interval is taken when updates start; changing it restarts running
//    updates at the new interval. Intervals below 0.01 s are taken as 0.01 s.
//  - stop...Updates() ends delivery at once: no handler call of that sensor
//    runs after it returns (on the delivery queue's thread; a call already
//    running elsewhere finishes). Starting again replaces the handler.
//    Destroying the manager stops everything.
//  - Device motion splits the acceleration into gravity (a low-pass filter of
//    it) and user acceleration (the rest); its rotation rate and magnetic
//    field are the sample's.
//  - The queue plays the part of the platform's operation queue; the app
//    passes the main queue. A null queue is a programming error
//    (os::Exception NSInvalidArgumentException).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "os/device/MotionSampleSource.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"

namespace os::device {

struct CMAccelerometerData {
  CMAcceleration acceleration;
  double timestamp = 0;  // uptime seconds
};
struct CMGyroData {
  CMRotationRate rotationRate;
  double timestamp = 0;
};
struct CMMagnetometerData {
  CMMagneticField magneticField;
  double timestamp = 0;
};
struct CMDeviceMotion {
  CMAcceleration gravity;
  CMAcceleration userAcceleration;
  CMRotationRate rotationRate;
  CMMagneticField magneticField;
  double timestamp = 0;
};

using CMAccelerometerHandler =
    std::function<void(const std::optional<CMAccelerometerData>&, const ErrorPtr&)>;
using CMGyroHandler = std::function<void(const std::optional<CMGyroData>&, const ErrorPtr&)>;
using CMMagnetometerHandler =
    std::function<void(const std::optional<CMMagnetometerData>&, const ErrorPtr&)>;
using CMDeviceMotionHandler =
    std::function<void(const std::optional<CMDeviceMotion>&, const ErrorPtr&)>;

class CMMotionManager {
 public:
  CMMotionManager();
  ~CMMotionManager();
  CMMotionManager(const CMMotionManager&) = delete;
  CMMotionManager& operator=(const CMMotionManager&) = delete;

  double accelerometerUpdateInterval() const;
  void setAccelerometerUpdateInterval(double seconds);
  double gyroUpdateInterval() const;
  void setGyroUpdateInterval(double seconds);
  double magnetometerUpdateInterval() const;
  void setMagnetometerUpdateInterval(double seconds);
  double deviceMotionUpdateInterval() const;
  void setDeviceMotionUpdateInterval(double seconds);

  bool isAccelerometerAvailable() const { return true; }
  bool isGyroAvailable() const { return true; }
  bool isMagnetometerAvailable() const { return true; }
  bool isDeviceMotionAvailable() const { return true; }

  bool isAccelerometerActive() const;
  bool isGyroActive() const;
  bool isMagnetometerActive() const;
  bool isDeviceMotionActive() const;

  void startAccelerometerUpdatesToQueue(const os::dispatch::QueuePtr& queue,
                                        CMAccelerometerHandler handler);
  void startGyroUpdatesToQueue(const os::dispatch::QueuePtr& queue, CMGyroHandler handler);
  void startMagnetometerUpdatesToQueue(const os::dispatch::QueuePtr& queue,
                                       CMMagnetometerHandler handler);
  void startDeviceMotionUpdatesToQueue(const os::dispatch::QueuePtr& queue,
                                       CMDeviceMotionHandler handler);
  void stopAccelerometerUpdates();
  void stopGyroUpdates();
  void stopMagnetometerUpdates();
  void stopDeviceMotionUpdates();

  // The latest sample delivered (nullopt before the first).
  std::optional<CMAccelerometerData> accelerometerData() const;

 private:
  enum Sensor { kAccelerometer, kGyro, kMagnetometer, kDeviceMotion, kSensorCount };
  struct Stream;
  void start(Sensor sensor, const os::dispatch::QueuePtr& queue,
             std::function<void(const MotionSample&, double timestamp)> deliver);
  void stop(Sensor sensor);
  double interval(Sensor sensor) const;
  void setInterval(Sensor sensor, double seconds);

  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace os::device
