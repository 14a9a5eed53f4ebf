// os::device::UIDevice: the device object as far as the proximity sensor
// and the device's orientation go.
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
//  - orientation() is the way the device is held (UIDeviceOrientation; the
//    phone starts upright, Portrait). setOrientation() is the motion sensor's
//    verdict (the simulator and tests set it): each change posts
//    "UIDeviceOrientationDidChangeNotification", sender the current device,
//    synchronously on the thread that made the change; setting the same
//    orientation again is silent. A value outside the enumeration is
//    refused (false) and changes nothing.
//  - registerRuntimeClasses() puts "UIDevice" in the class table with the
//    class operation "orientation" (int64_t()), so that a library can read it
//    without linking this layer.
//  - Thread-safe; notifications are posted outside the device's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace os::device {

inline constexpr const char* UIDeviceProximityStateDidChangeNotification =
    "UIDeviceProximityStateDidChangeNotification";
inline constexpr const char* UIDeviceOrientationDidChangeNotification =
    "UIDeviceOrientationDidChangeNotification";

enum class UIDeviceOrientation : int64_t {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 3,
  LandscapeRight = 4,
  FaceUp = 5,
  FaceDown = 6,
};

class UIDevice {
 public:
  static std::shared_ptr<UIDevice> currentDevice();
  static void registerRuntimeClasses();
  // Tests: monitoring off, sensor uncovered, upright (the same object stays
  // current).
  void reset();

  UIDeviceOrientation orientation() const;
  bool setOrientation(UIDeviceOrientation orientation);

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
  UIDeviceOrientation orientation_ = UIDeviceOrientation::Portrait;
};

}  // namespace os::device
