/*
 * Simulates a camera torch. The hardware description, torch mode and on-counter live in one
 * process-wide TorchState, so every device object sees the same torch, while the configuration
 * lock is a flag of each object. The one mutex guards both. A caller gets the device, locks it,
 * sets the mode and unlocks; observers are told after the mutex is released, because their queries
 * need it too.
 */
#include "os/device/AVCaptureDevice.h"

#include <mutex>

#include "os/device/DeviceStatus.h"

namespace os::device {
namespace {
struct TorchState {
  std::mutex mu;
  AVCaptureDevice::Hardware hardware;
  AVCaptureTorchMode mode = AVCaptureTorchMode::Off;
  uint64_t onCount = 0;
  std::shared_ptr<AVCaptureDevice> camera;
};
TorchState& torchState() {
  static TorchState* s = new TorchState;
  return *s;
}
}  // namespace

void AVCaptureDevice::setHardware(const Hardware& hardware) {
  bool wasLit;
  {
    std::lock_guard lock(torchState().mu);
    // Read before the mode is overwritten, as it decides whether observers are told.
    wasLit = torchState().mode == AVCaptureTorchMode::On;
    torchState().hardware = hardware;
    torchState().mode = AVCaptureTorchMode::Off;
    // The next lookup makes a new device, whose configuration lock starts open.
    torchState().camera.reset();
  }
  if (wasLit) notifyDeviceStatusChanged();
}

AVCaptureDevice::Hardware AVCaptureDevice::hardware() {
  std::lock_guard lock(torchState().mu);
  return torchState().hardware;
}

std::shared_ptr<AVCaptureDevice> AVCaptureDevice::defaultDeviceWithMediaType(
    const std::string& mediaType) {
  std::lock_guard lock(torchState().mu);
  if (mediaType != AVMediaTypeVideo || !torchState().hardware.camera) return nullptr;
  if (!torchState().camera) torchState().camera = std::make_shared<AVCaptureDevice>();
  return torchState().camera;
}

bool AVCaptureDevice::hasTorch() const {
  std::lock_guard lock(torchState().mu);
  return torchState().hardware.torch;
}

bool AVCaptureDevice::lockForConfiguration(ErrorPtr* error) {
  std::lock_guard lock(torchState().mu);
  if (torchState().hardware.lockRefused) {
    if (error) {
      *error = makeError("AVFoundationErrorDomain", -11852,
                         {{kLocalizedDescriptionKey, Value("Cannot Use Camera")}});
    }
    return false;
  }
  // A flag, not a count: locking twice succeeds, and one unlock ends it.
  locked_ = true;
  return true;
}

void AVCaptureDevice::unlockForConfiguration() {
  std::lock_guard lock(torchState().mu);
  locked_ = false;
}

void AVCaptureDevice::setTorchMode(AVCaptureTorchMode mode) {
  bool changed = false;
  {
    std::lock_guard lock(torchState().mu);
    // Both checks come before any change, so a throw leaves the torch as it was, and unwinding
    // releases the mutex.
    if (!locked_) {
      os::raise(kGenericException, "setTorchMode: called without lockForConfiguration");
    }
    if (!torchState().hardware.torch)
      os::raise(kGenericException, "setTorchMode: device has no torch");
    changed = torchState().mode != mode;
    // Counts entries into On from another mode: Off, On, On, Auto, On adds 2.
    if (changed && mode == AVCaptureTorchMode::On) ++torchState().onCount;
    torchState().mode = mode;
  }
  if (changed) notifyDeviceStatusChanged();
}

AVCaptureTorchMode AVCaptureDevice::torchMode() const {
  std::lock_guard lock(torchState().mu);
  return torchState().mode;
}

bool AVCaptureDevice::isTorchLit() {
  std::lock_guard lock(torchState().mu);
  return torchState().mode == AVCaptureTorchMode::On;
}

uint64_t AVCaptureDevice::torchOnCount() {
  std::lock_guard lock(torchState().mu);
  return torchState().onCount;
}

}  // namespace os::device
