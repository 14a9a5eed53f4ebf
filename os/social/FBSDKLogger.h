// FBSDKLogger: the social SDK's console logger.
//
// singleShotLogEntry() writes one line "SocialSDK: <message>" to standard
// error when `behavior` is among FBSDKSettings::loggingBehaviors(), and
// nothing otherwise. Thread-safe; each line is written whole.
#pragma once

#include <string>

class FBSDKLogger {
 public:
  static void singleShotLogEntry(const std::string& behavior, const std::string& message);
};
