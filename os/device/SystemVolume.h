// os::device::SystemVolume: the phone's output volume (0 to 1), which apps
// set only through the slider of a volume view (MPVolumeView).
//
// What a caller may rely on:
//  - volume() answers the latest value set, by a volume view's slider or by
//    the hardware (setHardwareVolume(): the simulator's volume keys, tests).
//  - A value given to a volume slider with setValue() counts as set once it
//    has been noticed: when volume() or currentDeviceStatus() is next asked,
//    or when the slider is released, whichever comes first.
//  - The volume applies to every audio player at once; each change tells the
//    device-status observers. Thread-safe.
#pragma once

#include <memory>

namespace os::device {

class MPVolumeSlider;

class SystemVolume {
 public:
  static float volume();
  static void setHardwareVolume(float volume);

  // Used by the volume views.
  static void attach(const std::shared_ptr<MPVolumeSlider>& slider);
  static void sliderValueSet(float value);
};

}  // namespace os::device
