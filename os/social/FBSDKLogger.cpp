#include "os/social/FBSDKLogger.h"

#include <cstdio>
#include <mutex>

#include "os/social/FBSDKSettings.h"

namespace {

struct LoggerState {
  std::mutex mu;
  std::function<void(const std::string&)> sink;
};

LoggerState& logger() {
  static auto* state = new LoggerState;  // used until exit
  return *state;
}

}  // namespace

void FBSDKLogger::singleShotLogEntry(const std::string& behavior, const std::string& message) {
  if (!FBSDKSettings::loggingBehaviors().count(behavior)) return;
  std::string line = "SocialSDK: " + message;
  std::lock_guard lock(logger().mu);
  if (logger().sink) {
    logger().sink(line);
  } else {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void FBSDKLogger::setSinkForTesting(std::function<void(const std::string& line)> sink) {
  std::lock_guard lock(logger().mu);
  logger().sink = std::move(sink);
}
