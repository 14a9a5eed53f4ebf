// The small pieces of simulated hardware: torch, vibration, proximity sensor
// and the system volume with its volume view.
#include <gtest/gtest.h>

#include "os/device/AVCaptureDevice.h"
#include "os/device/AudioServices.h"
#include "os/device/DeviceStatus.h"
#include "os/device/MPVolumeView.h"
#include "os/device/SystemVolume.h"
#include "os/device/UIDevice.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/NotificationCenter.h"

namespace os::device {
namespace {

// The simulated hardware is static and shared by every test in the process, so the test sets the
// default at the start and puts it back at the end. The default has a camera with a torch, as the
// first checks show.
TEST(TorchTest, ChangesOnlyUnderTheConfigurationLock) {
  AVCaptureDevice::setHardware({});
  int notified = 0;
  uint64_t obs = addDeviceStatusObserver([&] { ++notified; });
  auto camera = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo);
  ASSERT_TRUE(camera);
  EXPECT_EQ(AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeAudio), nullptr);
  EXPECT_TRUE(camera->hasTorch());
  // Without the configuration lock the call throws, and the count of 1 further down shows that
  // this refused attempt tells the observer nothing.
  EXPECT_THROW(camera->setTorchMode(AVCaptureTorchMode::On), os::Exception);
  ASSERT_TRUE(camera->lockForConfiguration());
  camera->setTorchMode(AVCaptureTorchMode::On);
  camera->unlockForConfiguration();
  EXPECT_TRUE(AVCaptureDevice::isTorchLit());
  EXPECT_TRUE(currentDeviceStatus().torchOn);
  // Only the actual switch to On notifies: taking and releasing the lock add nothing to the count.
  EXPECT_EQ(notified, 1);
  removeDeviceStatusObserver(obs);

  // The torch is still lit from above when the hardware is replaced, so the next check shows that
  // new hardware starts dark.
  AVCaptureDevice::setHardware({.camera = true, .torch = true, .lockRefused = true});
  EXPECT_FALSE(AVCaptureDevice::isTorchLit());
  ErrorPtr error;
  EXPECT_FALSE(
      AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo)->lockForConfiguration(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -11852);

  AVCaptureDevice::setHardware({.camera = true, .torch = false});
  camera = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo);
  EXPECT_FALSE(camera->hasTorch());
  AVCaptureDevice::setHardware({.camera = false});
  EXPECT_EQ(AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo), nullptr);
  AVCaptureDevice::setHardware({});
}

// The completion does not run inside the call that plays the sound. It waits for the virtual
// clock, so it is still pending until advance runs it.
TEST(VibrationTest, CountsVibrationsAndRunsTheCompletionLater) {
  os::dispatch::VirtualTime vt;
  Vibration::reset();
  bool done = false;
  AudioServicesPlaySystemSoundWithCompletion(kSystemSoundID_Vibrate, [&] { done = true; });
  EXPECT_FALSE(done);
  vt.advance(0.5);
  AudioServicesPlaySystemSound(kSystemSoundID_Vibrate);
  AudioServicesPlaySystemSound(1005);
  EXPECT_TRUE(done);
  EXPECT_EQ(Vibration::count(), 2u);
  EXPECT_EQ(Vibration::otherSystemSoundCount(), 1u);
  // Each vibration is logged with its clock time in seconds: one at 0.0 and one after the advance
  // to 0.5. Sound 1005 is counted apart and leaves no entry here.
  EXPECT_EQ(Vibration::log(), (std::vector<double>{0.0, 0.5}));
  EXPECT_EQ(currentDeviceStatus().vibrationCount, 2u);
}

TEST(ProximityTest, StateFollowsTheSensorOnlyWhileMonitoring) {
  auto device = UIDevice::currentDevice();
  device->reset();
  int posts = 0;
  auto token = os::NotificationCenter::defaultCenter().addObserver(
      UIDeviceProximityStateDidChangeNotification, device.get(), nullptr,
      [&](const os::Notification&) { ++posts; });

  device->setSensorCovered(true);
  EXPECT_FALSE(device->proximityState()) << "monitoring is off";
  EXPECT_EQ(posts, 0);
  // The sensor was covered while monitoring was off, so switching it on takes the state from false
  // to true at once and posts without any new sensor change.
  device->setProximityMonitoringEnabled(true);
  EXPECT_TRUE(device->proximityState());
  EXPECT_EQ(posts, 1);
  device->setSensorCovered(false);
  EXPECT_FALSE(device->proximityState());
  EXPECT_EQ(posts, 2);
  device->setSensorCovered(false);
  EXPECT_EQ(posts, 2) << "no change, no notification";
  // Covering the sensor again makes the third post. Switching monitoring off then drops the state
  // to false, yet the count stays at 3.
  device->setSensorCovered(true);
  device->setProximityMonitoringEnabled(false);
  EXPECT_FALSE(device->proximityState());
  EXPECT_EQ(posts, 3) << "switching off is silent";

  // The handler refers to the local counter, so it has to be removed before the test returns.
  os::NotificationCenter::defaultCenter().removeObserver(token);
  device->reset();
}

TEST(SystemVolumeTest, VolumeViewSliderSetsTheSystemVolume) {
  os::dispatch::VirtualTime vt;
  SystemVolume::setHardwareVolume(0.3f);
  auto view = MPVolumeView::make();
  ASSERT_EQ(view->subviews().size(), 1u);
  auto slider = std::dynamic_pointer_cast<os::ui::UISlider>(view->subviews()[0]);
  ASSERT_TRUE(slider);
  EXPECT_FLOAT_EQ(slider->value(), 0.3f) << "the slider shows the volume";

  // The way the app sets the volume: a fresh view, its slider set a moment later.
  {
    // The view pointer ends with this block and the closure keeps only the slider, so the delayed
    // change must reach the system volume through the slider alone.
    auto v = MPVolumeView::make();
    auto s = std::dynamic_pointer_cast<os::ui::UISlider>(v->subviews()[0]);
    os::dispatch::afterMain(0.1, [s] { s->setValue(1.0f); });
  }
  vt.advance(0.1);
  EXPECT_FLOAT_EQ(SystemVolume::volume(), 1.0f);
  EXPECT_FLOAT_EQ(slider->value(), 1.0f) << "other volume views follow";

  slider->setValue(0.25f);
  EXPECT_FLOAT_EQ(currentDeviceStatus().systemVolume, 0.25f);
  // A value above the range is clamped: 2.0 becomes 1.0. The volume stood at 0.25 before, so the
  // 1.0 can't be left over from the earlier step.
  SystemVolume::setHardwareVolume(2.0f);
  EXPECT_FLOAT_EQ(SystemVolume::volume(), 1.0f);
  EXPECT_FLOAT_EQ(slider->value(), 1.0f);
}

}  // namespace
}  // namespace os::device
