#include "os/social/FBSDKLogger.h"

#include <cstdio>

#include "os/social/FBSDKSettings.h"

void FBSDKLogger::singleShotLogEntry(const std::string& behavior, const std::string& message) {
  if (!FBSDKSettings::loggingBehaviors().count(behavior)) return;
  // One write a line, so that lines of several threads never mix.
  const std::string line = "SocialSDK: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
