// The provider identifiers of the sign-in methods, as the identity service
// knows them. The service's stand-in under services/identity uses the same
// values (its tests check them against these).
#pragma once

inline constexpr const char* FIREmailAuthProviderID = "password";
inline constexpr const char* FIREmailLinkAuthSignInMethod = "emailLink";
inline constexpr const char* FIREmailPasswordAuthSignInMethod = "password";
inline constexpr const char* FIRFacebookAuthProviderID = "facebook.local";
inline constexpr const char* FIRGameCenterAuthProviderID = "gamecenter.local";
inline constexpr const char* FIRGitHubAuthProviderID = "github.local";
inline constexpr const char* FIRRarivuAuthProviderID = "rarivu.local";
inline constexpr const char* FIRTwitterAuthProviderID = "twitter.local";
