/*
 * Stands in for the system sounds by recording them instead of playing them. The vibration
 * identifier raises a counter, logs its uptime and tells the device-status observers; other
 * identifiers just raise a second counter. Both play functions share one path, and the Vibration
 * class reads or clears the same mutex-guarded state.
 */
#include "os/device/AudioServices.h"

#include <deque>
#include <mutex>

#include "os/device/DeviceStatus.h"
#include "os/dispatch/Dispatch.h"

namespace os::device {
namespace {
constexpr size_t kLogLimit = 1000;
struct SoundState {
  std::mutex mu;
  uint64_t vibrations = 0;
  uint64_t others = 0;
  std::deque<double> log;
};
SoundState& soundState() {
  static SoundState* s = new SoundState;
  return *s;
}
}  // namespace

void AudioServicesPlaySystemSound(SystemSoundID sound) {
  AudioServicesPlaySystemSoundWithCompletion(sound, nullptr);
}

void AudioServicesPlaySystemSoundWithCompletion(SystemSoundID sound,
                                                std::function<void()> completion) {
  {
    std::lock_guard lock(soundState().mu);
    if (sound == kSystemSoundID_Vibrate) {
      ++soundState().vibrations;
      soundState().log.push_back(os::dispatch::uptime());
      // Drops the oldest entry, so after 1001 vibrations count() says 1001 while the log holds the
      // last 1000.
      if (soundState().log.size() > kLogLimit) soundState().log.pop_front();
    } else {
      ++soundState().others;
    }
  }
  // Outside the mutex, so that an observer may call Vibration::count() or log() without deadlock.
  if (sound == kSystemSoundID_Vibrate) notifyDeviceStatusChanged();
  if (completion) os::dispatch::asyncMain(std::move(completion));
}

uint64_t Vibration::count() {
  std::lock_guard lock(soundState().mu);
  return soundState().vibrations;
}

std::vector<double> Vibration::log() {
  std::lock_guard lock(soundState().mu);
  return {soundState().log.begin(), soundState().log.end()};
}

uint64_t Vibration::otherSystemSoundCount() {
  std::lock_guard lock(soundState().mu);
  return soundState().others;
}

void Vibration::reset() {
  std::lock_guard lock(soundState().mu);
  soundState().vibrations = 0;
  soundState().others = 0;
  // With an empty log, the simulator's isVibrating() turns false at once.
  soundState().log.clear();
}

}  // namespace os::device
