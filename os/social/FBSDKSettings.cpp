#include "os/social/FBSDKSettings.h"

#include <mutex>

#include "os/foundation/Bundle.h"

namespace {

struct SettingsState {
  std::mutex mu;
  std::optional<std::string> appID;
  std::optional<bool> autoLog;
  std::optional<bool> codelessDebug;
  std::optional<std::string> graphBaseURL;
  std::set<std::string> behaviors{kFBSDKLoggingBehaviorDeveloperErrors,
                                  kFBSDKLoggingBehaviorInformational};
};

SettingsState& settings() {
  static auto* state = new SettingsState;  // used until exit
  return *state;
}

os::Value infoValue(const char* key) {
  auto bundle = os::Bundle::mainBundle();
  return bundle ? bundle->objectForInfoDictionaryKey(key) : os::Value();
}

bool infoBool(const char* key, bool fallback) {
  os::Value v = infoValue(key);
  return v.isBool() ? *v.getBool() : fallback;
}

}  // namespace

std::string FBSDKSettings::appID() {
  {
    std::lock_guard lock(settings().mu);
    if (settings().appID) return *settings().appID;
  }
  return infoValue("SocialAppID").asString();
}

void FBSDKSettings::setAppID(std::optional<std::string> appID) {
  std::lock_guard lock(settings().mu);
  settings().appID = std::move(appID);
}

bool FBSDKSettings::autoLogAppEventsEnabled() {
  {
    std::lock_guard lock(settings().mu);
    if (settings().autoLog) return *settings().autoLog;
  }
  return infoBool("SocialAutoLogAppEventsEnabled", true);
}

void FBSDKSettings::setAutoLogAppEventsEnabled(std::optional<bool> enabled) {
  std::lock_guard lock(settings().mu);
  settings().autoLog = enabled;
}

bool FBSDKSettings::codelessDebugLogEnabled() {
  {
    std::lock_guard lock(settings().mu);
    if (settings().codelessDebug) return *settings().codelessDebug;
  }
  return infoBool("SocialCodelessDebugLogEnabled", false);
}

void FBSDKSettings::setCodelessDebugLogEnabled(std::optional<bool> enabled) {
  std::lock_guard lock(settings().mu);
  settings().codelessDebug = enabled;
}

std::string FBSDKSettings::graphBaseURL() {
  std::string url;
  {
    std::lock_guard lock(settings().mu);
    if (settings().graphBaseURL) url = *settings().graphBaseURL;
  }
  if (url.empty()) url = infoValue("SocialGraphURL").asString();
  if (url.empty()) url = "https://graph.social.invalid";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void FBSDKSettings::setGraphBaseURL(std::optional<std::string> url) {
  std::lock_guard lock(settings().mu);
  settings().graphBaseURL = std::move(url);
}

std::set<std::string> FBSDKSettings::loggingBehaviors() {
  std::lock_guard lock(settings().mu);
  return settings().behaviors;
}

void FBSDKSettings::enableLoggingBehavior(const std::string& behavior) {
  std::lock_guard lock(settings().mu);
  settings().behaviors.insert(behavior);
}

void FBSDKSettings::disableLoggingBehavior(const std::string& behavior) {
  std::lock_guard lock(settings().mu);
  settings().behaviors.erase(behavior);
}

void FBSDKSettings::resetForTesting() {
  std::lock_guard lock(settings().mu);
  settings().appID.reset();
  settings().autoLog.reset();
  settings().codelessDebug.reset();
  settings().graphBaseURL.reset();
  settings().behaviors = {kFBSDKLoggingBehaviorDeveloperErrors, kFBSDKLoggingBehaviorInformational};
}
