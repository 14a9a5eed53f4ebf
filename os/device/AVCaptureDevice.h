// os::device::AVCaptureDevice: the phone's camera as far as its torch goes.
//
// What a caller may rely on:
//  - defaultDeviceWithMediaType(AVMediaTypeVideo) answers the back camera, or
//    nullptr when the simulated phone has none; other media types answer
//    nullptr.
//  - The torch is changed only between lockForConfiguration() and
//    unlockForConfiguration(); setTorchMode() without the lock, or on a camera
//    without torch, throws os::Exception(NSGenericException), as the platform
//    does.
//  - The simulated hardware (camera present, torch present, configuration
//    lock refused) is set with setHardware() by tests and the simulator;
//    changing it switches the torch off. isTorchLit() is the light the
//    simulated phone shows; every change tells the device-status observers.
//  - Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/foundation/Error.h"

namespace os::device {

inline constexpr const char* AVMediaTypeVideo = "vide";
inline constexpr const char* AVMediaTypeAudio = "soun";

enum class AVCaptureTorchMode { Off = 0, On = 1, Auto = 2 };

class AVCaptureDevice {
 public:
  struct Hardware {
    bool camera = true;
    bool torch = true;
    bool lockRefused = false;
  };
  static void setHardware(const Hardware& hardware);
  static Hardware hardware();

  static std::shared_ptr<AVCaptureDevice> defaultDeviceWithMediaType(const std::string& mediaType);

  bool hasTorch() const;
  bool isTorchAvailable() const { return hasTorch(); }
  // False and an error (AVFoundationErrorDomain -11852, device busy) when the
  // hardware refuses.
  bool lockForConfiguration(ErrorPtr* error = nullptr);
  void unlockForConfiguration();
  void setTorchMode(AVCaptureTorchMode mode);
  AVCaptureTorchMode torchMode() const;
  bool isTorchActive() const { return torchMode() == AVCaptureTorchMode::On; }

  static bool isTorchLit();
  // How many times the torch went from off to on (tests, simulator).
  static uint64_t torchOnCount();

 private:
  bool locked_ = false;
};

}  // namespace os::device
