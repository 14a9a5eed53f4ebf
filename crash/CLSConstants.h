// The crash reporter's fixed names: its kit identity (sent with every
// upload) and the reverse-DNS prefix of its internal keys and queues.
#pragma once

inline constexpr const char* kCLSKitBundleIdentifier = "com.dozedudezar.crash.ios";
inline constexpr const char* kCLSKitDisplayVersion = "3.13.1";
inline constexpr const char* kCLSKitBuildVersion = "140";
inline constexpr const char* kCLSInternalKeyPrefix = "com.dozedudezar.crash.";
inline constexpr const char* kCLSWorkQueueLabel = "com.dozedudezar.crash.reporting";
inline constexpr const char* kCLSSynchronousUploadQueueLabel = "com.dozedudezar.crash.upload";
