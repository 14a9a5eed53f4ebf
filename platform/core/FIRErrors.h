// The platform core's error domain and exception name (one reverse-DNS text
// for both), and the user-info key the platform uses for recovery advice.
// Programming errors of the platform core raise os::Exception with this name
// and a fixed reason text; error objects it hands out carry this domain.
#pragma once

inline constexpr const char* kFIRCoreErrorDomain = "com.rarivu.core";
inline constexpr const char* kFIRCoreExceptionName = kFIRCoreErrorDomain;
inline constexpr const char* kFIRLocalizedRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";
