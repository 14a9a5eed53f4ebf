// os::device::DeviceStatus: what the simulated phone shows or sounds right
// now (torch, vibration, system volume, the alarm sound, the proximity
// sensor), for the simulator window and for tests.
//
// What a caller may rely on:
//  - currentDeviceStatus() is a consistent-enough snapshot read from the
//    stand-ins (each field is read under its owner's lock).
//  - Observers are called on the thread that made a change, after it took
//    effect, for torch, vibration, volume, player start/stop and proximity
//    changes. A sound that runs out by itself notifies nobody: a window polls
//    soundPlaying once per frame.
//  - Observers may be added and removed from any thread, also from inside a
//    notification.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace os::device {

struct DeviceStatus {
  bool torchOn = false;
  uint64_t vibrationCount = 0;
  float systemVolume = 0;
  bool soundPlaying = false;
  std::string soundFile;  // the file of the player that played last
  bool proximityMonitoring = false;
  bool proximityCovered = false;
};

DeviceStatus currentDeviceStatus();
uint64_t addDeviceStatusObserver(std::function<void()> observer);
void removeDeviceStatusObserver(uint64_t id);
// Called by the stand-ins after a change.
void notifyDeviceStatusChanged();

}  // namespace os::device
