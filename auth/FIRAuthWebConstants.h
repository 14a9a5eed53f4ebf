// Values the authentication client shares with the web sign-in service and
// the push service (constants only, nothing to link):
//  - the hosting-domain suffixes a project's auth domain may carry, in order
//    (the default app-hosting domain, then the web-app hosting domain);
//  - the host of the app's callback URL (<callback scheme>://<host>/link);
//  - the key under which a remote notification carries the client
//    verification payload ({"receipt": ..., "secret": ...}) or the
//    forwarding probe's {"warning": ...}.
#pragma once

#include <array>

inline constexpr std::array<const char*, 2> kFIRAuthSupportedAuthDomains{"rudivozeapp.com",
                                                                         "rudivoze.app"};
inline constexpr const char* kFIRAuthCallbackHost = "rudivozeauth";
inline constexpr const char* kFIRAuthCallbackPath = "/link";
inline constexpr const char* kFIRAuthNotificationPayloadKey = "com.rudivoze.auth.notification";
