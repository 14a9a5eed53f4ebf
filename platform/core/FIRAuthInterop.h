// FIRAuthInterop: what other components (the realtime database) need of the
// authentication client, which registers its auth object under this
// interface ("FIRAuthInterop") in every app's component container: the
// signed-in user's ID token, optionally refreshed, and the user's ID. The
// authentication client answers the token on a queue of its own choosing;
// callers must not rely on which.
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
  // The signed-in user's ID, nullopt when signed out; answered at once.
  // (Stand-ins that have no user keep this default.)
  virtual std::optional<std::string> getUserID() { return std::nullopt; }
};
