// FBSDKSettings: the social SDK's process-wide settings.
//
// What a caller may rely on:
//  - appID(): the app's identifier at the social SDK: the value set with
//    setAppID(), else the main bundle's Info.plist "SocialAppID" (a string),
//    else "".
//  - autoLogAppEventsEnabled() (default true) and codelessDebugLogEnabled()
//    (default false): set values, else the Info.plist booleans
//    "SocialAutoLogAppEventsEnabled" and "SocialCodelessDebugLogEnabled".
//  - graphBaseURL(): where graph requests go ("https://host[:port]", no
//    trailing '/'): the set value, else Info.plist "SocialGraphURL", else
//    "https://graph.social.invalid" (a name that never resolves).
//  - loggingBehaviors(): the behaviours whose log lines are written; by
//    default "developer_errors" and "informational".
//  - resetForTesting() forgets every value set.
// Thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>

inline constexpr const char* kFBSDKLoggingBehaviorInformational = "informational";
inline constexpr const char* kFBSDKLoggingBehaviorDeveloperErrors = "developer_errors";

class FBSDKSettings {
 public:
  static std::string appID();
  static void setAppID(std::optional<std::string> appID);
  static bool autoLogAppEventsEnabled();
  static void setAutoLogAppEventsEnabled(std::optional<bool> enabled);
  static bool codelessDebugLogEnabled();
  static void setCodelessDebugLogEnabled(std::optional<bool> enabled);
  static std::string graphBaseURL();
  static void setGraphBaseURL(std::optional<std::string> url);

  static std::set<std::string> loggingBehaviors();
  static void enableLoggingBehavior(const std::string& behavior);
  static void disableLoggingBehavior(const std::string& behavior);

  static void resetForTesting();
};
