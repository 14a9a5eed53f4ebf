#include "os/device/SystemVolume.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "os/device/DeviceStatus.h"
#include "os/device/MPVolumeView.h"
#include "os/device/detail/AudioOutput.h"

namespace os::device {
namespace {
struct VolumeState {
  std::mutex mu;
  float volume = 0.5f;
  std::vector<std::weak_ptr<MPVolumeSlider>> sliders;
};
VolumeState& volumeState() {
  static VolumeState* s = new VolumeState;
  return *s;
}

// The live sliders; the strong references are dropped by the caller after
// it has let go of the lock, since dropping the last one runs the slider's
// destructor, which reports to us.
std::vector<std::shared_ptr<MPVolumeSlider>> liveSlidersLocked() {
  std::vector<std::shared_ptr<MPVolumeSlider>> live;
  auto& list = volumeState().sliders;
  std::erase_if(list, [&](const std::weak_ptr<MPVolumeSlider>& w) {
    auto s = w.lock();
    if (!s) return true;
    live.push_back(std::move(s));
    return false;
  });
  return live;
}

void applied(float volume) {
  detail::setOutputVolume(volume);
  notifyDeviceStatusChanged();
}

// Makes every slider show `volume` (they are in sync with it afterwards).
void showOn(const std::vector<std::shared_ptr<MPVolumeSlider>>& sliders, float volume) {
  for (const auto& s : sliders) {
    s->setValue(volume);
    s->setSyncedValue(volume);
  }
}

}  // namespace

float SystemVolume::volume() {
  std::vector<std::shared_ptr<MPVolumeSlider>> live;
  bool changed = false;
  float v;
  {
    std::lock_guard lock(volumeState().mu);
    live = liveSlidersLocked();
    for (const auto& s : live) {
      if (s->value() != s->syncedValue()) {
        volumeState().volume = std::clamp(s->value(), 0.0f, 1.0f);
        changed = true;
      }
    }
    v = volumeState().volume;
    if (changed) showOn(live, v);
  }
  live.clear();
  if (changed) applied(v);
  return v;
}

void SystemVolume::setHardwareVolume(float volume) {
  std::vector<std::shared_ptr<MPVolumeSlider>> live;
  float v = std::clamp(volume, 0.0f, 1.0f);
  {
    std::lock_guard lock(volumeState().mu);
    volumeState().volume = v;
    live = liveSlidersLocked();
    showOn(live, v);
  }
  live.clear();
  applied(v);
}

void SystemVolume::attach(const std::shared_ptr<MPVolumeSlider>& slider) {
  float v;
  {
    std::lock_guard lock(volumeState().mu);
    // A released slider's entry goes here at the latest: its weak reference
    // keeps the slider's memory, and a slider made on every alarm tick must
    // not pile up for as long as the alarm rings.
    std::erase_if(volumeState().sliders,
                  [](const std::weak_ptr<MPVolumeSlider>& w) { return w.expired(); });
    volumeState().sliders.push_back(slider);
    v = volumeState().volume;
  }
  showOn({slider}, v);
}

void SystemVolume::sliderValueSet(float value) {
  std::vector<std::shared_ptr<MPVolumeSlider>> live;
  float v = std::clamp(value, 0.0f, 1.0f);
  {
    std::lock_guard lock(volumeState().mu);
    volumeState().volume = v;
    live = liveSlidersLocked();
    showOn(live, v);
  }
  live.clear();
  applied(v);
}

}  // namespace os::device
