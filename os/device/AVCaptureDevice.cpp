#include "os/device/AVCaptureDevice.h"

#include <mutex>

#include "os/device/DeviceStatus.h"

namespace os::device {
namespace {
struct State {
  std::mutex mu;
  AVCaptureDevice::Hardware hardware;
  AVCaptureTorchMode mode = AVCaptureTorchMode::Off;
  uint64_t onCount = 0;
  std::shared_ptr<AVCaptureDevice> camera;
};
State& state() {
  static State* s = new State;
  return *s;
}
}  // namespace

void AVCaptureDevice::setHardware(const Hardware& hardware) {
  bool wasLit;
  {
    std::lock_guard lock(state().mu);
    wasLit = state().mode == AVCaptureTorchMode::On;
    state().hardware = hardware;
    state().mode = AVCaptureTorchMode::Off;
    state().camera.reset();
  }
  if (wasLit) notifyDeviceStatusChanged();
}

AVCaptureDevice::Hardware AVCaptureDevice::hardware() {
  std::lock_guard lock(state().mu);
  return state().hardware;
}

std::shared_ptr<AVCaptureDevice> AVCaptureDevice::defaultDeviceWithMediaType(
    const std::string& mediaType) {
  std::lock_guard lock(state().mu);
  if (mediaType != AVMediaTypeVideo || !state().hardware.camera) return nullptr;
  if (!state().camera) state().camera = std::make_shared<AVCaptureDevice>();
  return state().camera;
}

bool AVCaptureDevice::hasTorch() const {
  std::lock_guard lock(state().mu);
  return state().hardware.torch;
}

bool AVCaptureDevice::lockForConfiguration(ErrorPtr* error) {
  std::lock_guard lock(state().mu);
  if (state().hardware.lockRefused) {
    if (error) {
      *error = makeError("AVFoundationErrorDomain", -11852,
                         {{kLocalizedDescriptionKey, Value("Cannot Use Camera")}});
    }
    return false;
  }
  locked_ = true;
  return true;
}

void AVCaptureDevice::unlockForConfiguration() {
  std::lock_guard lock(state().mu);
  locked_ = false;
}

void AVCaptureDevice::setTorchMode(AVCaptureTorchMode mode) {
  bool changed = false;
  {
    std::lock_guard lock(state().mu);
    if (!locked_) {
      os::raise(kGenericException, "setTorchMode: called without lockForConfiguration");
    }
    if (!state().hardware.torch) os::raise(kGenericException, "setTorchMode: device has no torch");
    changed = state().mode != mode;
    if (changed && mode == AVCaptureTorchMode::On) ++state().onCount;
    state().mode = mode;
  }
  if (changed) notifyDeviceStatusChanged();
}

AVCaptureTorchMode AVCaptureDevice::torchMode() const {
  std::lock_guard lock(state().mu);
  return state().mode;
}

bool AVCaptureDevice::isTorchLit() {
  std::lock_guard lock(state().mu);
  return state().mode == AVCaptureTorchMode::On;
}

uint64_t AVCaptureDevice::torchOnCount() {
  std::lock_guard lock(state().mu);
  return state().onCount;
}

}  // namespace os::device
