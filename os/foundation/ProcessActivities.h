// os::ProcessActivities: the process's activities (work it asks the system
// not to cut short) and the device's low-power switch, as the process
// information object offers them on the phone.
//
// What a caller may rely on:
//  - beginActivity() answers a fresh token (never 0); endActivity() of a
//    token that is not active does nothing. activeCount() counts the
//    activities begun and not ended, so tests can see that each one ends.
//  - waitUntilNoneActive() waits (in real time, at most `seconds`) until no
//    activity is active: a program that ends on purpose gives the work it
//    was asked not to cut short its time first. Answers whether none is.
//  - An end that waits for the activities in another way says so with
//    beginEndWait() (waitUntilNoneActive() does it for its own wait):
//    isEndWaiting() answers true from then on until as many endEndWait()
//    calls, and the first of them posts
//    kProcessActivitiesEndWaitsNotification on the default notification
//    center, synchronously on the calling thread, so that work that would
//    try again only later may try sooner.
//  - The low-power switch is off at start; tests flip it. Each change posts
//    "NSProcessInfoPowerStateDidChangeNotification" on the default
//    notification center, synchronously on the calling thread.
//  - Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

inline constexpr const char* kProcessInfoPowerStateDidChangeNotification =
    "NSProcessInfoPowerStateDidChangeNotification";
inline constexpr const char* kProcessActivitiesEndWaitsNotification =
    "MorviProcessEndWaitsForActivitiesNotification";

class ProcessActivities {
 public:
  static uint64_t beginActivity(uint64_t options, const std::string& reason);
  static void endActivity(uint64_t token);
  static size_t activeCount();
  static std::vector<std::string> activeReasons();
  static bool waitUntilNoneActive(double seconds);
  static void beginEndWait();
  static void endEndWait();
  static bool isEndWaiting();

  static bool isLowPowerModeEnabled();
  static void setLowPowerModeEnabled(bool enabled);
};

}  // namespace os
