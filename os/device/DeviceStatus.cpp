/*
 * Gathers the state of the simulated hardware into one value and keeps a process-wide table of
 * change callbacks. The snapshot asks each owner afresh and stores nothing here, while the table
 * lives behind one mutex and is keyed by ids that count up from 1.
 */
#include "os/device/DeviceStatus.h"

#include <map>
#include <mutex>
#include <vector>

#include "os/device/AVAudioPlayer.h"
#include "os/device/AVCaptureDevice.h"
#include "os/device/AudioServices.h"
#include "os/device/SystemVolume.h"
#include "os/device/UIDevice.h"

namespace os::device {
namespace {
struct Observers {
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> fns;
  uint64_t next = 1;
};
Observers& observers() {
  static Observers* o = new Observers;
  return *o;
}
}  // namespace

DeviceStatus currentDeviceStatus() {
  DeviceStatus s;
  s.torchOn = AVCaptureDevice::isTorchLit();
  s.vibrationCount = Vibration::count();
  // This read can itself notify: a volume slider moved since its last exchange is applied here,
  // and the observers run before the call returns.
  s.systemVolume = SystemVolume::volume();
  s.soundPlaying = AVAudioPlayer::anyPlaying();
  s.soundFile = AVAudioPlayer::lastPlayedFile();
  auto device = UIDevice::currentDevice();
  s.proximityMonitoring = device->isProximityMonitoringEnabled();
  s.proximityCovered = device->proximityState();
  return s;
}

uint64_t addDeviceStatusObserver(std::function<void()> observer) {
  std::lock_guard lock(observers().mu);
  uint64_t id = observers().next++;
  observers().fns[id] = std::move(observer);
  return id;
}

void removeDeviceStatusObserver(uint64_t id) {
  std::lock_guard lock(observers().mu);
  observers().fns.erase(id);
}

void notifyDeviceStatusChanged() {
  std::vector<std::function<void()>> fns;
  {
    // Copying lets the callbacks run unlocked, so one may add or remove observers without locking
    // the mutex twice.
    std::lock_guard lock(observers().mu);
    for (auto& [id, fn] : observers().fns) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

}  // namespace os::device
