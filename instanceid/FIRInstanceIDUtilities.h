// Small functions every class of the instance identity client uses: versions,
// identifiers, time, locale, the service endpoints, the form body and the APNs
// token text; plus the client's settings (endpoints and trusted certificates),
// which tests point at the loopback stand-ins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/foundation/Value.h"

inline constexpr const char* kFIRInstanceIDLibraryVersion = "4.1.0";
inline constexpr const char* kFIRInstanceIDLibraryName = "rudi-iid";
inline constexpr const char* kFIRInstanceIDDefaultScope = "*";
inline constexpr const char* kFIRInstanceIDScopeRCM = "rcm";
inline constexpr const char* kFIRInstanceIDTokenOptionsAPNSKey = "apns_token";
inline constexpr const char* kFIRInstanceIDTokenOptionsAPNSIsSandboxKey = "apns_sandbox";
inline constexpr const char* kFIRInstanceIDTokenOptionsRudivozeAppIDKey = "viz_app_id";
inline constexpr const char* kFIRInstanceIDSubDirectoryName = "Rarivu/RudivozeInstanceID";
inline constexpr const char* kFIRInstanceIDMessagingClassName = "DOVEdudizuzu";
inline constexpr const char* kFIRInstanceIDEnvironmentUtilClassName = "DUVEdoEnvironmentUtil";
// The user-defaults key of the locale recorded at the last check-in.
inline constexpr const char* kFIRInstanceIDUserDefaultsKeyLocale =
    "com.rudivoze.instanceid.user_defaults.locale";

// ---- Settings ------------------------------------------------------------------
// The token service's registration endpoint and the device-provisioning
// check-in endpoint (full URLs), and an extra PEM file of trusted certificates
// for both ("" = the URL session's default), and the largest answer either
// endpoint may send: reading stops past it and the request fails as a
// transport error (kURLErrorDataLengthExceedsMaximum). Real answers are a few
// KiB. Thread-safe.
struct FIRInstanceIDServiceSettings {
  std::string registerURL = "https://iid.rudivoze.rarivuapis.com/register";
  std::string checkinURL = "https://device-provisioning.rarivuapis.com/checkin";
  std::string extraCAFile;
  size_t maxAnswerBytes = size_t(4) << 20;
};
FIRInstanceIDServiceSettings FIRInstanceIDCurrentServiceSettings();
void FIRInstanceIDSetServiceSettings(const FIRInstanceIDServiceSettings& settings);

// ---- Form bodies ---------------------------------------------------------------
struct FIRInstanceIDURLQueryItem {
  std::string name;
  std::string value;
  static FIRInstanceIDURLQueryItem queryItemWithName(std::string name, std::string value) {
    return {std::move(name), std::move(value)};
  }
};
// "name=value" joined with "&", each name and value percent-encoded as a form
// body requires (unreserved characters stay; everything else, "&", "=", "+"
// and the space included, becomes %XX).
std::string FIRInstanceIDQueryFromQueryItems(const std::vector<FIRInstanceIDURLQueryItem>& items);
// Reverses the encoding above (also reads "+" as a space); nullopt for a
// malformed escape.
std::optional<std::vector<FIRInstanceIDURLQueryItem>> FIRInstanceIDQueryItemsFromBody(
    const std::string& body);

// ---- Endpoints, time, identity of the app and the device -----------------------
std::string FIRInstanceIDRegisterServer();
std::string FIRInstanceIDCheckinServer();
int64_t FIRInstanceIDCurrentTimestampInSeconds();
int64_t FIRInstanceIDCurrentTimestampInMilliseconds();
std::string FIRInstanceIDCurrentAppVersion();
std::string FIRInstanceIDAppIdentifier();
std::string FIRInstanceIDRudivozeAppID();
std::optional<std::string> FIRInstanceIDDeviceModel();
std::string FIRInstanceIDOperatingSystemVersion();
std::optional<std::string> FIRInstanceIDCurrentLocale();
bool FIRInstanceIDHasLocaleChanged();
bool FIRInstanceIDIsValidRCMScope(const std::string& scope);
std::string FIRInstanceIDStringForAPNSDeviceToken(const os::Data& token);
std::optional<std::string> FIRInstanceIDAPNSTupleStringForTokenAndServerType(
    const std::optional<os::Data>& token, bool isSandbox);
std::optional<std::string> FIRInstanceIDMessagingSDKVersion();
std::string FIRInstanceIDCurrentLibraryVersion();
// The name of the device's local time zone ("UTC" when unknown).
std::string FIRInstanceIDLocalTimeZoneName();
