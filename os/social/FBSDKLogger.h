// FBSDKLogger: the social SDK's console logger.
//
// singleShotLogEntry() writes one line "SocialSDK: <message>" when
// `behavior` is among FBSDKSettings::loggingBehaviors(), and nothing
// otherwise. Lines go to standard error, or to the sink a test installed.
// Thread-safe; each line is written whole.
#pragma once

#include <functional>
#include <string>

class FBSDKLogger {
 public:
  static void singleShotLogEntry(const std::string& behavior, const std::string& message);
  // nullptr restores standard error.
  static void setSinkForTesting(std::function<void(const std::string& line)> sink);
};
