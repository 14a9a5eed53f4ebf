// Names and fixed values of the kit framework: reverse-DNS identifiers in
// the vendors' namespaces, the client versions it sends, and the settings
// that stand for built-in values (the developer token, the pinned roots,
// the endpoint hosts).
#pragma once

namespace kit {

// The kit framework's API client identifier: sent with every request, the
// stem of the settings folder and the key of its own entry in the kit
// versions.
inline constexpr const char* kAPIClientIdentifier = "io.dezudo.sdk.ios";
inline constexpr const char* kClientDisplayVersion = "1.10.1";
inline constexpr const char* kClientBuildVersion = "78";
// The crash reporter vendor's namespace (defaults folder, queues, keys).
inline constexpr const char* kCrashVendorIdentifier = "com.dozedudezar";
inline constexpr const char* kAdsBundleIdentifier = "com.vazirave.ads";

// Settings (environment variables, then the Info.plist "Dozedudezar"
// dictionary) that replace values once built in:
//  - the developer token sent with every request;
inline constexpr const char* kDeveloperTokenSetting = "DozedudezarDeveloperToken";
inline constexpr const char* kDefaultDeveloperToken = "9b2e6f04c1d7a85e3f90b6c2d4a17e58f03c9b61";
//  - a PEM file whose certificates replace the pinned roots;
inline constexpr const char* kPinnedRootsSetting = "DozedudezarPinnedRootsFile";
//  - the endpoints.
inline constexpr const char* kSettingsEndpointKey = "SettingsEndpoint";
inline constexpr const char* kConfigureEndpointKey = "ConfigureEndpoint";
inline constexpr const char* kDefaultSettingsEndpoint = "https://settings.dezudo.io";
inline constexpr const char* kDefaultConfigureEndpoint = "https://api.dezudo.io";

}  // namespace kit
