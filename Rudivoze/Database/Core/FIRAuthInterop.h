// FIRAuthInterop: what the database needs of the authentication client: the
// signed-in user's token, optionally refreshed. The authentication client
// answers on a queue of its own choosing; callers must not rely on which.
// Its token changes are announced with the notification
// kFIRAuthStateDidChangeInternalNotification (sender: the auth object).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "os/foundation/Error.h"
#include "platform/core/FIRComponentInstance.h"

inline constexpr const char* kFIRAuthStateDidChangeInternalNotification =
    "FIRAuthStateDidChangeInternalNotification";
inline constexpr const char* kFIRAuthStateDidChangeInternalNotificationTokenKey =
    "FIRAuthStateDidChangeInternalNotificationTokenKey";
inline constexpr const char* kFIRAuthStateDidChangeInternalNotificationAppKey =
    "FIRAuthStateDidChangeInternalNotificationAppKey";
inline constexpr const char* kFIRAuthStateDidChangeInternalNotificationUIDKey =
    "FIRAuthStateDidChangeInternalNotificationUIDKey";

class FIRAuthInterop : public virtual FIRComponentInstance {
 public:
  using TokenCallback =
      std::function<void(const std::optional<std::string>& token, const os::ErrorPtr& error)>;
  virtual void getTokenForcingRefresh(bool forceRefresh, TokenCallback callback) = 0;
};
