/*
 * Copies the readings of three sensors into observable variables. start() registers one handler
 * per sensor, all on the same queue, and each handler passes its reading to publish(), which
 * writes the triple and the three axes. The handlers hold the manager weakly, so registering them
 * does not keep it alive.
 */
#include "app/core/MotionManager.h"

#include <cstdio>
#include <cstdlib>

#include "app/core/SharedInstance.h"

namespace app {
namespace {
constexpr double kSampleInterval = 0.05;

SharedInstance<MotionManager>& sharedSlot() {
  static auto* s = new SharedInstance<MotionManager>;
  return *s;
}

// The triple is written before the single axes, so code that runs between these writes sees the
// new triple beside axis values of the previous sample. Read the triple when the three numbers
// must belong together.
void publish(const os::rx::Variable<Triple>& all, const os::rx::Variable<double>& x,
             const os::rx::Variable<double>& y, const os::rx::Variable<double>& z, double vx,
             double vy, double vz) {
  all.setValue(Triple{vx, vy, vz});
  x.setValue(vx);
  y.setValue(vy);
  z.setValue(vz);
}
}  // namespace

std::shared_ptr<MotionManager> MotionManager::shared() {
  return sharedSlot().get([] { return std::make_shared<MotionManager>(); });
}

void MotionManager::resetShared() {
  sharedSlot().reset();
}

MotionManager::MotionManager() : motionManager(std::make_shared<os::device::CMMotionManager>()) {
  motionManager->setAccelerometerUpdateInterval(kSampleInterval);
  motionManager->setGyroUpdateInterval(kSampleInterval);
  motionManager->setMagnetometerUpdateInterval(kSampleInterval);
  motionManager->setDeviceMotionUpdateInterval(kSampleInterval);
}

void MotionManager::start() {
  auto queue = os::dispatch::Queue::current();
  // A main thread that reports no current queue still gets its updates, on the main queue; any
  // other thread without a queue ends in the abort below.
  if (!queue && os::dispatch::isMainThread()) queue = os::dispatch::Queue::main();
  if (!queue) {
    std::fprintf(stderr, "MotionManager.start: no current queue to deliver motion updates to\n");
    std::abort();
  }
  // shared_from_this() throws std::bad_weak_ptr when no shared_ptr owns the manager, so start()
  // cannot be used on a stack object or called from the constructor.
  std::weak_ptr<MotionManager> weak = shared_from_this();
  motionManager->startAccelerometerUpdatesToQueue(
      queue, [weak](const std::optional<os::device::CMAccelerometerData>& d, const os::ErrorPtr&) {
        // The lock keeps the manager alive until the handler returns; a sample that arrives after
        // its release is dropped.
        auto self = weak.lock();
        if (!self) return;
        // The error argument is ignored, and a callback without data publishes 0, 0, 0, which
        // subscribers cannot tell from a real zero reading. The two handlers below do the same.
        auto a = d ? d->acceleration : os::device::CMAcceleration{0, 0, 0};
        publish(self->accelerometerAllVariable, self->accelerometerXVariable,
                self->accelerometerYVariable, self->accelerometerZVariable, a.x, a.y, a.z);
      });
  motionManager->startGyroUpdatesToQueue(
      queue, [weak](const std::optional<os::device::CMGyroData>& d, const os::ErrorPtr&) {
        auto self = weak.lock();
        if (!self) return;
        auto r = d ? d->rotationRate : os::device::CMRotationRate{0, 0, 0};
        publish(self->gyroscopeAllVariable, self->gyroscopeXVariable, self->gyroscopeYVariable,
                self->gyroscopeZVariable, r.x, r.y, r.z);
      });
  motionManager->startMagnetometerUpdatesToQueue(
      queue, [weak](const std::optional<os::device::CMMagnetometerData>& d, const os::ErrorPtr&) {
        auto self = weak.lock();
        if (!self) return;
        auto m = d ? d->magneticField : os::device::CMMagneticField{0, 0, 0};
        publish(self->magnetometerAllVariable, self->magnetometerXVariable,
                self->magnetometerYVariable, self->magnetometerZVariable, m.x, m.y, m.z);
      });
}

}  // namespace app
