/*
 * Resolves each setting from a value set in code, then the main bundle's Info.plist, then a
 * built-in default. The values set in code share one process-wide record and one mutex; the small
 * templates below read and write its optional fields under that lock. Logging behaviours have no
 * Info.plist source: they are a set that starts with two entries and is changed in place.
 */
#include "os/social/FBSDKSettings.h"

#include <mutex>

#include "os/foundation/Bundle.h"

namespace {

// An absent optional means nothing was set in code, which is different from a set value of false
// or "".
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
  // Never deleted, so settings stay readable while other threads run during exit.
  static auto* state = new SettingsState;  // used until exit
  return *state;
}

os::Value infoValue(const char* key) {
  auto bundle = os::Bundle::mainBundle();
  return bundle ? bundle->objectForInfoDictionaryKey(key) : os::Value();
}

// A value set in code, read or replaced under the lock.
template <class T>
std::optional<T> setValue(std::optional<T> SettingsState::*field) {
  // Returns a copy, and the lock ends with this call; the getters therefore read the bundle
  // without holding it. The mutex is not recursive, so callers must not hold it already.
  std::lock_guard lock(settings().mu);
  return settings().*field;
}

// Storing an absent value clears the field, and the getter falls back to the Info.plist again.
template <class T>
void store(std::optional<T> SettingsState::*field, std::optional<T> value) {
  std::lock_guard lock(settings().mu);
  settings().*field = std::move(value);
}

// Only a real boolean counts: a string such as "YES" gives the fallback, as a missing key does.
bool infoBool(const char* key, bool fallback) {
  os::Value v = infoValue(key);
  return v.isBool() ? *v.getBool() : fallback;
}

}  // namespace

std::string FBSDKSettings::appID() {
  // Tests whether a value is present, not what it holds, so an identifier set to "" is returned
  // and hides the Info.plist entry.
  if (auto set = setValue(&SettingsState::appID)) return *set;
  return infoValue("SocialAppID").asString();
}

void FBSDKSettings::setAppID(std::optional<std::string> appID) {
  store(&SettingsState::appID, std::move(appID));
}

bool FBSDKSettings::autoLogAppEventsEnabled() {
  // The condition is the presence of the optional: a stored false enters the branch and is
  // returned instead of the default true.
  if (auto set = setValue(&SettingsState::autoLog)) return *set;
  return infoBool("SocialAutoLogAppEventsEnabled", true);
}

void FBSDKSettings::setAutoLogAppEventsEnabled(std::optional<bool> enabled) {
  store(&SettingsState::autoLog, enabled);
}

bool FBSDKSettings::codelessDebugLogEnabled() {
  if (auto set = setValue(&SettingsState::codelessDebug)) return *set;
  return infoBool("SocialCodelessDebugLogEnabled", false);
}

void FBSDKSettings::setCodelessDebugLogEnabled(std::optional<bool> enabled) {
  store(&SettingsState::codelessDebug, enabled);
}

std::string FBSDKSettings::graphBaseURL() {
  // Unlike appID(), an empty set value counts as unset here and falls through to the next source.
  std::string url = setValue(&SettingsState::graphBaseURL).value_or("");
  if (url.empty()) url = infoValue("SocialGraphURL").asString();
  if (url.empty()) url = "https://graph.social.invalid";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void FBSDKSettings::setGraphBaseURL(std::optional<std::string> url) {
  store(&SettingsState::graphBaseURL, std::move(url));
}

std::set<std::string> FBSDKSettings::loggingBehaviors() {
  std::lock_guard lock(settings().mu);
  // Copied under the lock, so the caller can search the set while other threads change it.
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
