/*
 * Delivers simulated motion samples through one dispatch timer per sensor. The public start
 * methods wrap the app's handler in a function that picks out their part of the sample, and
 * start() puts that on a timer for the given queue; each tick reads the shared sample source
 * afresh. Intervals, running streams, the last accelerometer sample and the gravity estimate sit
 * in a State behind one mutex. start(), stop() and interval() lock it themselves, so none of them
 * may be called with it held.
 */
#include "os/device/CMMotionManager.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace os::device {

namespace {
constexpr double kMinimumInterval = 0.01;
constexpr double kDefaultInterval = 0.01;
// Weight of a new sample in the gravity estimate of device motion.
constexpr double kGravityFilter = 0.1;
}  // namespace

// One running sensor: its timer and the switch that silences deliveries
// already queued when it stops.
struct CMMotionManager::Stream {
  std::shared_ptr<os::dispatch::TimerSource> timer;
  // Shared with the timer's handler, so a tick already queued still sees the switch after the
  // stream has left the State.
  std::shared_ptr<std::atomic<bool>> live;
  os::dispatch::QueuePtr queue;
  std::function<void(const MotionSample&, double)> deliver;
};

struct CMMotionManager::State {
  mutable std::mutex mu;
  double intervals[kSensorCount] = {kDefaultInterval, kDefaultInterval, kDefaultInterval,
                                    kDefaultInterval};
  Stream streams[kSensorCount];
  std::optional<CMAccelerometerData> lastAccelerometer;
  std::optional<CMAcceleration> gravity;
};

CMMotionManager::CMMotionManager() : s_(std::make_shared<State>()) {}

CMMotionManager::~CMMotionManager() {
  for (int i = 0; i < kSensorCount; ++i) stop(Sensor(i));
}

double CMMotionManager::interval(Sensor sensor) const {
  std::lock_guard lock(s_->mu);
  return s_->intervals[sensor];
}

void CMMotionManager::setInterval(Sensor sensor, double seconds) {
  Stream restart;
  {
    std::lock_guard lock(s_->mu);
    s_->intervals[sensor] = seconds;
    if (!s_->streams[sensor].timer) return;
    // Copied out because start() calls stop(), which empties this slot, and both need the mutex.
    restart = s_->streams[sensor];
  }
  start(sensor, restart.queue, restart.deliver);
}

void CMMotionManager::start(Sensor sensor, const os::dispatch::QueuePtr& queue,
                            std::function<void(const MotionSample&, double)> deliver) {
  // Checked before stop(), so a null queue leaves running updates alone.
  if (!queue) os::raise(kInvalidArgumentException, "motion updates need a queue");
  stop(sensor);
  Stream st;
  st.queue = queue;
  st.deliver = std::move(deliver);
  st.live = std::make_shared<std::atomic<bool>>(true);
  st.timer = os::dispatch::TimerSource::create(queue);
  const double every = std::max(kMinimumInterval, interval(sensor));
  st.timer->schedule(every, every);
  // The handler holds copies of the switch and the delivery function, not the manager, so a late
  // tick touches no destroyed object.
  st.timer->setHandler([live = st.live, deliver = st.deliver] {
    if (!live->load()) return;
    deliver(MotionSampleSource::shared().currentSample(), os::dispatch::uptime());
  });
  {
    std::lock_guard lock(s_->mu);
    s_->streams[sensor] = st;
  }
  // Resumed once the stream is stored, so that a handler calling stop on its first tick finds the
  // timer to cancel.
  st.timer->resume();
}

void CMMotionManager::stop(Sensor sensor) {
  // Declared outside the locked block, so the old handler and whatever it captured are destroyed
  // after the mutex is released.
  Stream old;
  {
    std::lock_guard lock(s_->mu);
    old = std::move(s_->streams[sensor]);
    s_->streams[sensor] = Stream{};
    // The next run then seeds its estimate from its own first sample.
    if (sensor == kDeviceMotion) s_->gravity.reset();
  }
  // Cleared before the cancel: a tick that is queued but not yet begun reads false and returns
  // without a delivery.
  if (old.live) old.live->store(false);
  if (old.timer) old.timer->cancel();
}

double CMMotionManager::accelerometerUpdateInterval() const {
  return interval(kAccelerometer);
}
void CMMotionManager::setAccelerometerUpdateInterval(double s) {
  setInterval(kAccelerometer, s);
}
double CMMotionManager::gyroUpdateInterval() const {
  return interval(kGyro);
}
void CMMotionManager::setGyroUpdateInterval(double s) {
  setInterval(kGyro, s);
}
double CMMotionManager::magnetometerUpdateInterval() const {
  return interval(kMagnetometer);
}
void CMMotionManager::setMagnetometerUpdateInterval(double s) {
  setInterval(kMagnetometer, s);
}
double CMMotionManager::deviceMotionUpdateInterval() const {
  return interval(kDeviceMotion);
}
void CMMotionManager::setDeviceMotionUpdateInterval(double s) {
  setInterval(kDeviceMotion, s);
}

bool CMMotionManager::isAccelerometerActive() const {
  std::lock_guard lock(s_->mu);
  return s_->streams[kAccelerometer].timer != nullptr;
}
bool CMMotionManager::isGyroActive() const {
  std::lock_guard lock(s_->mu);
  return s_->streams[kGyro].timer != nullptr;
}
bool CMMotionManager::isMagnetometerActive() const {
  std::lock_guard lock(s_->mu);
  return s_->streams[kMagnetometer].timer != nullptr;
}
bool CMMotionManager::isDeviceMotionActive() const {
  std::lock_guard lock(s_->mu);
  return s_->streams[kDeviceMotion].timer != nullptr;
}

void CMMotionManager::startAccelerometerUpdatesToQueue(const os::dispatch::QueuePtr& queue,
                                                       CMAccelerometerHandler handler) {
  // Weak because the State stores this function in its stream; a strong pointer would make a cycle
  // and keep both alive.
  std::weak_ptr<State> weak = s_;
  start(kAccelerometer, queue, [weak, handler](const MotionSample& m, double t) {
    CMAccelerometerData d{m.acceleration, t};
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->lastAccelerometer = d;
    }
    // Called without the mutex, so the handler may read accelerometerData() or stop the updates.
    if (handler) handler(d, nullptr);
  });
}

void CMMotionManager::startGyroUpdatesToQueue(const os::dispatch::QueuePtr& queue,
                                              CMGyroHandler handler) {
  start(kGyro, queue, [handler](const MotionSample& m, double t) {
    if (handler) handler(CMGyroData{m.rotationRate, t}, nullptr);
  });
}

void CMMotionManager::startMagnetometerUpdatesToQueue(const os::dispatch::QueuePtr& queue,
                                                      CMMagnetometerHandler handler) {
  start(kMagnetometer, queue, [handler](const MotionSample& m, double t) {
    if (handler) handler(CMMagnetometerData{m.magneticField, t}, nullptr);
  });
}

void CMMotionManager::startDeviceMotionUpdatesToQueue(const os::dispatch::QueuePtr& queue,
                                                      CMDeviceMotionHandler handler) {
  std::weak_ptr<State> weak = s_;
  start(kDeviceMotion, queue, [weak, handler](const MotionSample& m, double t) {
    CMDeviceMotion d;
    d.rotationRate = m.rotationRate;
    d.magneticField = m.magneticField;
    d.timestamp = t;
    const CMAcceleration& a = m.acceleration;
    // The first sample is taken wholly as gravity, which makes its user acceleration zero.
    CMAcceleration g = a;
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      if (s->gravity) {
        const CMAcceleration& p = *s->gravity;
        // Moves a tenth of the way to the new sample: from z = -1 with a reading of -0.5, gravity
        // becomes -0.95 and user acceleration 0.45.
        g = {p.x + kGravityFilter * (a.x - p.x), p.y + kGravityFilter * (a.y - p.y),
             p.z + kGravityFilter * (a.z - p.z)};
      }
      s->gravity = g;
    }
    d.gravity = g;
    d.userAcceleration = {a.x - g.x, a.y - g.y, a.z - g.z};
    if (handler) handler(d, nullptr);
  });
}

void CMMotionManager::stopAccelerometerUpdates() {
  stop(kAccelerometer);
}
void CMMotionManager::stopGyroUpdates() {
  stop(kGyro);
}
void CMMotionManager::stopMagnetometerUpdates() {
  stop(kMagnetometer);
}
void CMMotionManager::stopDeviceMotionUpdates() {
  stop(kDeviceMotion);
}

std::optional<CMAccelerometerData> CMMotionManager::accelerometerData() const {
  std::lock_guard lock(s_->mu);
  // Stopping does not clear this, so the last sample can still be read afterwards.
  return s_->lastAccelerometer;
}

}  // namespace os::device
