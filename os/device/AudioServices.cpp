#include "os/device/AudioServices.h"

#include <deque>
#include <mutex>

#include "os/device/DeviceStatus.h"
#include "os/dispatch/Dispatch.h"

namespace os::device {
namespace {
constexpr size_t kLogLimit = 1000;
struct State {
  std::mutex mu;
  uint64_t vibrations = 0;
  uint64_t others = 0;
  std::deque<double> log;
};
State& state() {
  static State* s = new State;
  return *s;
}
}  // namespace

void AudioServicesPlaySystemSound(SystemSoundID sound) {
  AudioServicesPlaySystemSoundWithCompletion(sound, nullptr);
}

void AudioServicesPlaySystemSoundWithCompletion(SystemSoundID sound,
                                                std::function<void()> completion) {
  {
    std::lock_guard lock(state().mu);
    if (sound == kSystemSoundID_Vibrate) {
      ++state().vibrations;
      state().log.push_back(os::dispatch::uptime());
      if (state().log.size() > kLogLimit) state().log.pop_front();
    } else {
      ++state().others;
    }
  }
  if (sound == kSystemSoundID_Vibrate) notifyDeviceStatusChanged();
  if (completion) os::dispatch::asyncMain(std::move(completion));
}

uint64_t Vibration::count() {
  std::lock_guard lock(state().mu);
  return state().vibrations;
}

std::vector<double> Vibration::log() {
  std::lock_guard lock(state().mu);
  return {state().log.begin(), state().log.end()};
}

uint64_t Vibration::otherSystemSoundCount() {
  std::lock_guard lock(state().mu);
  return state().others;
}

void Vibration::reset() {
  std::lock_guard lock(state().mu);
  state().vibrations = 0;
  state().others = 0;
  state().log.clear();
}

}  // namespace os::device
