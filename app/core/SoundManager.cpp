/*
 * Drives the sound, vibration and torch of a ringing alarm from one repeating timer. startAlarm()
 * stores the three flags, fires each chosen output once and schedules alarmTick(), which reads the
 * flags and repeats the outputs until stopAlarm() cancels the timer. Both paths share playSound()
 * and setTorch().
 */
#include "app/core/SoundManager.h"

#include <iostream>

#include "app/core/Styling.h"
#include "os/device/AVAudioSession.h"
#include "os/device/AVCaptureDevice.h"
#include "os/device/AudioServices.h"
#include "os/foundation/Bundle.h"

namespace app {
namespace {
void invalidate(const os::dispatch::TimerPtr& timer) {
  if (timer) timer->invalidate();
}
void vibrate() {
  // The completion does nothing, since repetition comes from alarmTick().
  os::device::AudioServicesPlaySystemSoundWithCompletion(os::device::kSystemSoundID_Vibrate, [] {});
}
}  // namespace

SoundManager::~SoundManager() {
  invalidate(globalTimer);
}

void SoundManager::startAlarm(bool ring, bool vibration, bool flash) {
  ringEnabled = ring;
  vibrationEnabled = vibration;
  flashEnabled = flash;
  if (ring) playSound();
  if (vibration) vibrate();
  if (flash) setTorch(true);
  invalidate(globalTimer);
  // Without a shared_ptr owner this pointer is empty, and the first tick cancels the timer instead
  // of repeating the outputs.
  std::weak_ptr<SoundManager> weak = weak_from_this();
  globalTimer =
      os::dispatch::Timer::scheduled(kAlarmTickInterval, true, [weak](os::dispatch::Timer& t) {
        auto self = weak.lock();
        if (!self) {
          t.invalidate();
          return;
        }
        self->alarmTick();
      });
}

void SoundManager::stopAlarm() {
  if (player) player->stop();
  invalidate(globalTimer);
  invalidate(flashDelayTimer);
  invalidate(flashTriggerTimer);
  // Comes after the timer is cancelled, since a later tick could light the torch again.
  setTorch(false);
}

void SoundManager::playSound() {
  const std::string path =
      os::Bundle::mainBundle()->pathForResource(kAlarmSoundName, kAlarmSoundExtension);
  if (path.empty()) return;
  auto session = os::device::AVAudioSession::sharedInstance();
  os::ErrorPtr error;
  // The category is set first, and the session is activated only if that succeeded; failure of
  // either ends the attempt.
  if (!session->setCategory(os::device::AVAudioSessionCategoryPlayAndRecord,
                            os::device::AVAudioSessionModeDefault, 0, &error) ||
      !session->setActive(true, 0, &error)) {
    std::cout << error->localizedDescription() << std::endl;
    return;
  }
  auto fresh = os::device::AVAudioPlayer::initWithContentsOfURL(
      path, os::device::AVFileTypeMPEGLayer3, &error);
  if (!fresh) {
    std::cout << (error ? error->localizedDescription() : std::string()) << std::endl;
    return;
  }
  // player is replaced only once the new one exists, so a failed attempt keeps the old object.
  // While ringEnabled is set, the next tick finds nothing playing and tries again.
  player = std::move(fresh);
  player->play();
}

void SoundManager::alarmTick() {
  styling::setSystemVolume(1.0f);
  if (ringEnabled && (!player || !player->isPlaying())) playSound();
  if (vibrationEnabled) vibrate();
  if (flashEnabled) {
    // flashing holds the state to apply on this tick. On a new object startAlarm() lights the
    // torch, the first tick switches it off and the second on, so a full blink takes two ticks,
    // 0.1 s.
    setTorch(flashing);
    flashing = !flashing;
  }
}

void SoundManager::setTorch(bool on) {
  auto device =
      os::device::AVCaptureDevice::defaultDeviceWithMediaType(os::device::AVMediaTypeVideo);
  if (!device) return;
  if (!device->hasTorch()) {
    std::cout << "Torch is not available" << std::endl;
    return;
  }
  // The torch mode may be changed only while the device is locked for configuration. Any return
  // added after this point must unlock it first.
  if (!device->lockForConfiguration()) {
    std::cout << "Torch could not be used" << std::endl;
    return;
  }
  device->setTorchMode(on ? os::device::AVCaptureTorchMode::On
                          : os::device::AVCaptureTorchMode::Off);
  device->unlockForConfiguration();
}

}  // namespace app
