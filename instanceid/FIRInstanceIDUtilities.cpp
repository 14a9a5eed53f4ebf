/*
 * Supplies the values and encodings that token and check-in requests are built from: service
 * addresses, app and system facts, time, locale and form bodies. Service settings are process-wide
 * state behind one mutex and are handed out as copies. The messaging library is looked up by class
 * name at run time, so its version and locale are optional. Apart from setting the service
 * settings, these functions change no stored settings.
 */
#include "instanceid/FIRInstanceIDUtilities.h"

#include <strings.h>

#include <cmath>
#include <mutex>

#include "instanceid/FIRInstanceIDLogger.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/Strings.h"
#include "os/foundation/TimeZone.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "os/rarivu/GULUserDefaults.h"
#include "os/runtime/Runtime.h"
#include "platform/core/FIROptions.h"

namespace {

// This mutex and the settings below are allocated once and never destroyed, so threads still
// running at process exit can use them.
std::mutex& settingsMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
FIRInstanceIDServiceSettings& settingsStorage() {
  static FIRInstanceIDServiceSettings* s = new FIRInstanceIDServiceSettings;
  return *s;
}

// Escapes all but unreserved characters, so '&' and '=' inside a name or value cannot be taken for
// separators: "a&b" becomes "a%26b".
std::string percentEncode(const std::string& s) {
  return os::Strings::percentEncode(s, os::URLCharacters::Unreserved);
}

}  // namespace

// Returns a copy, so the caller reads one consistent set without the lock even if the settings are
// replaced meanwhile.
FIRInstanceIDServiceSettings FIRInstanceIDCurrentServiceSettings() {
  std::lock_guard lock(settingsMutex());
  return settingsStorage();
}

void FIRInstanceIDSetServiceSettings(const FIRInstanceIDServiceSettings& settings) {
  std::lock_guard lock(settingsMutex());
  settingsStorage() = settings;
}

// Keeps the order and any repeated names. Items a=1 and b with an empty value give "a=1&b="; no
// items give an empty string.
std::string FIRInstanceIDQueryFromQueryItems(const std::vector<FIRInstanceIDURLQueryItem>& items) {
  std::string out;
  for (const auto& item : items) {
    // Works as the test for the first item because each item adds at least an '='.
    if (!out.empty()) out += '&';
    out += percentEncode(item.name) + "=" + percentEncode(item.value);
  }
  return out;
}

// The reverse of FIRInstanceIDQueryFromQueryItems(). One piece that cannot be decoded makes the
// whole result nullopt, which differs from the empty list that an empty body gives.
std::optional<std::vector<FIRInstanceIDURLQueryItem>> FIRInstanceIDQueryItemsFromBody(
    const std::string& body) {
  std::vector<FIRInstanceIDURLQueryItem> items;
  if (body.empty()) return items;
  size_t start = 0;
  // The test includes the end position, so a trailing '&' yields one last item with empty name and
  // value: in "a=1&" the second pass starts at 4, the size. Without the '&', start ends up past
  // the size and the loop stops.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string piece = body.substr(start, end - start);
    // Only the first '=' separates, so "a=b=c" gives the value "b=c". A piece without '=' is a
    // name with an empty value.
    size_t eq = piece.find('=');
    auto name = os::Strings::formDecode(piece.substr(0, eq));
    auto value = os::Strings::formDecode(eq == std::string::npos ? "" : piece.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    items.push_back({*name, *value});
    start = end + 1;
  }
  return items;
}

std::string FIRInstanceIDRegisterServer() {
  return FIRInstanceIDCurrentServiceSettings().registerURL;
}

std::string FIRInstanceIDCheckinServer() {
  return FIRInstanceIDCurrentServiceSettings().checkinURL;
}

int64_t FIRInstanceIDCurrentTimestampInSeconds() {
  return int64_t(std::floor(os::dispatch::now()));
}

// To the millisecond, not the second times 1000: a check-in answer's time
// taken a moment ago within the current second is not later than now.
int64_t FIRInstanceIDCurrentTimestampInMilliseconds() {
  return int64_t(std::floor(os::dispatch::now() * 1000));
}

std::string FIRInstanceIDCurrentAppVersion() {
  os::Value v = os::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString");
  return v.asString();
}

// An empty identifier is logged on each call but is not fatal; callers go on with an empty string.
std::string FIRInstanceIDAppIdentifier() {
  std::string id = os::Bundle::mainBundle()->bundleIdentifier();
  if (id.empty()) {
    FIRInstanceIDLoggerError(18000,
                             "The mainBundle's bundleIdentifier returned '%s'. Bundle identifier "
                             "expected to be non-empty.",
                             id.c_str());
    return "";
  }
  return id;
}

// Empty when no default options are set.
std::string FIRInstanceIDRudivozeAppID() {
  auto options = FIROptions::defaultOptions();
  return options ? options->rarivuAppID() : std::string();
}

// Looked up once, on first use, and kept for the process. A failed lookup is kept as well and not
// tried again.
std::optional<std::string> FIRInstanceIDDeviceModel() {
  static std::optional<std::string>& model =
      *new std::optional<std::string>([]() -> std::optional<std::string> {
        const auto names = os::ProcessInfo::systemNames();
        if (!names) return std::nullopt;
        return names->machine;
      }());
  return model;
}

std::string FIRInstanceIDOperatingSystemVersion() {
  return GULAppEnvironmentUtil::systemVersion();
}

// Tries three sources in order: the messaging library if it is present and answers a non-empty
// locale, then the first preferred language, then the process locale. Gives nullopt only when all
// three fail.
std::optional<std::string> FIRInstanceIDCurrentLocale() {
  if (auto cls = os::runtime::lookUpClass(kFIRInstanceIDMessagingClassName)) {
    if (auto fn = os::runtime::classMethod<std::string()>(cls, "DOVEdudizuzuSDKCurrentLocale")) {
      std::string locale = fn();
      if (!locale.empty()) return locale;
    }
  }
  auto languages = GULUserDefaults::standardUserDefaults()->arrayForKey("AppleLanguages");
  if (languages && !languages->empty() && (*languages)[0].isString()) {
    return *(*languages)[0].getString();
  }
  // Else the language of the process's locale ("de_CH" gives "de").
  if (auto locale = os::ProcessInfo::localeIdentifier()) return locale->substr(0, locale->find('_'));
  return std::nullopt;
}

// Also true when no locale was recorded or the current one cannot be found. It records nothing
// itself, so it keeps answering true until the stored value matches.
bool FIRInstanceIDHasLocaleChanged() {
  auto recorded =
      GULUserDefaults::standardUserDefaults()->stringForKey(kFIRInstanceIDUserDefaultsKeyLocale);
  if (!recorded) return true;
  auto current = FIRInstanceIDCurrentLocale();
  return !current || *current != *recorded;
}

bool FIRInstanceIDIsValidRCMScope(const std::string& scope) {
  // Case is ignored. strcasecmp stops at the first NUL, so the size test is what rejects a longer
  // string with a NUL after its third character.
  return scope.size() == 3 && strcasecmp(scope.c_str(), kFIRInstanceIDScopeRCM) == 0;
}

// Writes two lowercase digits per byte, high half first, so 0x0A gives "0a" with its leading zero
// and 32 bytes give 64 characters.
std::string FIRInstanceIDStringForAPNSDeviceToken(const os::Data& token) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : token) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The prefix tells the server type apart. Only a missing token gives nullopt; an empty one gives
// the bare prefix.
std::optional<std::string> FIRInstanceIDAPNSTupleStringForTokenAndServerType(
    const std::optional<os::Data>& token, bool isSandbox) {
  if (!token) return std::nullopt;
  return std::string(isSandbox ? "s_" : "p_") + FIRInstanceIDStringForAPNSDeviceToken(*token);
}

// Gives nullopt when the class or its version method is not found, so callers need a fallback.
std::optional<std::string> FIRInstanceIDMessagingSDKVersion() {
  if (auto cls = os::runtime::lookUpClass(kFIRInstanceIDMessagingClassName)) {
    if (auto fn = os::runtime::classMethod<std::string()>(cls, "DOVEdudizuzuSDKVersion")) {
      return fn();
    }
  }
  return std::nullopt;
}

std::string FIRInstanceIDCurrentLibraryVersion() {
  return kFIRInstanceIDLibraryVersion;
}

std::string FIRInstanceIDLocalTimeZoneName() {
  return os::TimeZone::systemTimeZoneName();
}
