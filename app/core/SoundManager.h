// SoundManager: the outputs of a fired alarm: the alarm sound, the vibration
// and the blinking torch, as three flags chose them.
//
// What a caller may rely on:
//  - startAlarm() plays the sound, vibrates once and lights the torch (each
//    when asked), then runs a tick every 0.05 s on the main run loop until
//    stopAlarm(): the system volume is forced to 1.0, a sound that has stopped
//    is started again with a fresh player, the phone vibrates again, and the
//    torch toggles.
//  - stopAlarm() stops the player, invalidates the timers and switches the
//    torch off; the flags and the player object stay. Releasing the
//    SoundManager invalidates its tick too, and a start replaces a running
//    tick rather than adding one: nothing goes on forcing the volume once
//    the outputs are stopped or gone.
//  - The sound is the bundle resource "Alarm-beeping-sound2.mp3"; when it is
//    missing there is no sound and no message. Audio failures print the
//    error's description on standard output; a missing torch prints "Torch is
//    not available", a busy one "Torch could not be used".
//  - Make it with std::make_shared (the tick holds it weakly). Main thread
//    only.
#pragma once

#include <memory>

#include "os/device/AVAudioPlayer.h"
#include "os/dispatch/Dispatch.h"

namespace app {

inline constexpr const char* kAlarmSoundName = "Alarm-beeping-sound2";
inline constexpr const char* kAlarmSoundExtension = "mp3";
inline constexpr double kAlarmTickInterval = 0.05;

class SoundManager : public std::enable_shared_from_this<SoundManager> {
 public:
  SoundManager() = default;
  ~SoundManager();

  void startAlarm(bool ring, bool vibration, bool flash);
  void stopAlarm();
  void playSound();
  static void setTorch(bool on);

  std::shared_ptr<os::device::AVAudioPlayer> player;
  // Never scheduled (kept for their invalidation on stop).
  os::dispatch::TimerPtr flashDelayTimer;
  os::dispatch::TimerPtr flashTriggerTimer;
  os::dispatch::TimerPtr globalTimer;
  bool ringEnabled = false;
  bool vibrationEnabled = false;
  bool flashEnabled = false;
  bool flashing = false;

 private:
  void alarmTick();
};

}  // namespace app
