// os::device::UIDevice: the device object as far as the proximity sensor
// goes.
//
// What a caller may rely on:
//  - proximityState() is true only while monitoring is on and the sensor is
//    covered. Each change of it posts
//    "UIDeviceProximityStateDidChangeNotification" on the default
//    notification center, sender the current device, synchronously on the
//    thread that made the change (switching monitoring on over a covered
//    sensor is such a change; switching it off is silent, as on the phone).
//  - setSensorCovered() is the sensor itself: the simulator window and tests
//    cover and uncover it.
//  - Thread-safe; notifications are posted outside the device's lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace os::device {

inline constexpr const char* UIDeviceProximityStateDidChangeNotification =
    "UIDeviceProximityStateDidChangeNotification";

class UIDevice {
 public:
  static std::shared_ptr<UIDevice> currentDevice();
  // Tests: monitoring off, sensor uncovered (the same object stays current).
  void reset();

  bool isProximityMonitoringEnabled() const;
  void setProximityMonitoringEnabled(bool enabled);
  bool proximityState() const;

  void setSensorCovered(bool covered);
  bool isSensorCovered() const;

 private:
  void update(std::optional<bool> enable, std::optional<bool> cover);
  mutable std::mutex mu_;
  bool monitoring_ = false;
  bool covered_ = false;
  bool state_ = false;
};

}  // namespace os::device
