// CLSApplication: small helpers of the crash reporter about the running
// application: whether it is an app extension (and which), the shared
// application object, opening a URL, process activities, and a millisecond
// stopwatch on the monotonic clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

// The main bundle's "NSExtension" -> "NSExtensionPointIdentifier"; none when
// absent or malformed (logged).
std::optional<std::string> CLSApplicationExtensionPointIdentifier();
bool CLSApplicationIsExtension();
// True when the shared application object may be used (none inside an
// extension).
bool CLSApplicationSharedApplication();
// Opens the URL through `opener` when given, else through the application;
// the completion receives whether it was opened.
void CLSApplicationOpenURL(
    const std::string& url,
    const std::function<void(const std::string&, std::function<void(bool)>)>& opener,
    const std::function<void(bool)>& completion);
// The device's orientation ("UIDevice" class operation "orientation") and
// the shared application's status-bar orientation ("UIApplication"
// "statusBarOrientation"); 0 when the class or operation is absent, and the
// latter also inside an app extension.
int64_t CLSApplicationDeviceOrientation();
int64_t CLSApplicationStatusBarOrientation();
// A process activity's token: {"options", "reason"}.
os::Value CLSApplicationBeginActivity(uint64_t options, const std::string& reason);
void CLSApplicationEndActivity(const os::Value& token);
void CLSApplicationActivityAction(uint64_t options, const std::string& reason,
                                  const std::function<void()>& block);
// The monotonic clock's nanoseconds, and the milliseconds since a mark.
uint64_t CLSProfileMark();
double CLSProfileEndInterval(uint64_t mark);
