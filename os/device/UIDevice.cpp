/*
 * Keeps the device's proximity and orientation state behind one mutex and announces changes to it.
 * Both proximity setters go through update(), which works out the new state under the lock and
 * notifies after releasing it. setOrientation() follows the same order, while reset() puts back
 * the starting values without notifying.
 */
#include "os/device/UIDevice.h"

#include "os/device/DeviceStatus.h"
#include "os/foundation/NotificationCenter.h"
#include "os/runtime/Runtime.h"

namespace os::device {

std::shared_ptr<UIDevice> UIDevice::currentDevice() {
  static auto* device = new std::shared_ptr<UIDevice>(std::make_shared<UIDevice>());
  return *device;
}

void UIDevice::reset() {
  std::lock_guard lock(mu_);
  monitoring_ = false;
  covered_ = false;
  state_ = false;
  orientation_ = UIDeviceOrientation::Portrait;
}

void UIDevice::registerRuntimeClasses() {
  if (os::runtime::lookUpClass("UIDevice")) return;
  os::runtime::registerClass(
      os::runtime::ClassInfo("UIDevice", "NSObject").classMethod<int64_t()>("orientation", [] {
        return int64_t(currentDevice()->orientation());
      }));
}

UIDeviceOrientation UIDevice::orientation() const {
  std::lock_guard lock(mu_);
  return orientation_;
}

bool UIDevice::setOrientation(UIDeviceOrientation orientation) {
  const auto raw = int64_t(orientation);
  // The enum has a fixed underlying type, so a cast can carry a number outside the list: 7 is
  // refused here, 0 to 6 pass.
  if (raw < int64_t(UIDeviceOrientation::Unknown) || raw > int64_t(UIDeviceOrientation::FaceDown))
    return false;
  {
    std::lock_guard lock(mu_);
    if (orientation_ == orientation) return true;
    orientation_ = orientation;
  }
  // Posted once mu_ is released, since it is not recursive: an observer calling orientation() on
  // this thread would otherwise deadlock.
  os::NotificationCenter::defaultCenter().post(UIDeviceOrientationDidChangeNotification, this);
  return true;
}

bool UIDevice::isProximityMonitoringEnabled() const {
  std::lock_guard lock(mu_);
  return monitoring_;
}

void UIDevice::setProximityMonitoringEnabled(bool enabled) {
  update(enabled, std::nullopt);
}

bool UIDevice::proximityState() const {
  std::lock_guard lock(mu_);
  return state_;
}

void UIDevice::setSensorCovered(bool covered) {
  update(std::nullopt, covered);
}

bool UIDevice::isSensorCovered() const {
  std::lock_guard lock(mu_);
  return covered_;
}

// An empty optional keeps the stored value. With monitoring off, covering the sensor only records
// covered_; enabling then makes state true and posts. Disabling again makes it false without a
// post, but the device status is still notified.
void UIDevice::update(std::optional<bool> enable, std::optional<bool> cover) {
  bool changed;
  bool statusChanged;
  bool post;
  {
    std::lock_guard lock(mu_);
    const bool enabled = enable.value_or(monitoring_);
    const bool covered = cover.value_or(covered_);
    bool state = enabled && covered;
    // Switching monitoring off drops the state without a notification.
    post = enabled;
    changed = state != state_;
    statusChanged = changed || enabled != monitoring_;
    monitoring_ = enabled;
    covered_ = covered;
    state_ = state;
  }
  if (changed && post) {
    os::NotificationCenter::defaultCenter().post(UIDeviceProximityStateDidChangeNotification, this);
  }
  if (statusChanged) notifyDeviceStatusChanged();
}

}  // namespace os::device
