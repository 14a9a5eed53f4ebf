// os::device AudioServices: the system sounds, of which the app plays only
// the vibration (kSystemSoundID_Vibrate).
//
// What a caller may rely on:
//  - Each play of kSystemSoundID_Vibrate counts one vibration (Vibration::
//    count(), and the uptimes of the latest 1000 in Vibration::log()) and
//    tells the device-status observers. Other sound identifiers are counted
//    as system sounds only.
//  - The completion, when given, runs later on the main queue (never inside
//    the call).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace os::device {

using SystemSoundID = uint32_t;
inline constexpr SystemSoundID kSystemSoundID_Vibrate = 4095;

void AudioServicesPlaySystemSound(SystemSoundID sound);
void AudioServicesPlaySystemSoundWithCompletion(SystemSoundID sound,
                                                std::function<void()> completion);

class Vibration {
 public:
  static uint64_t count();
  static std::vector<double> log();
  static uint64_t otherSystemSoundCount();
  // Tests: back to zero.
  static void reset();
};

}  // namespace os::device
