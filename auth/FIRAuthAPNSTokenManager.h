// FIRAuthAPNSTokenManager: the device's push token for one auth object. A
// caller that wants the token while none is known makes the manager ask the
// application to register for remote notifications; every caller waiting
// then is answered at once when the token arrives (setToken), when
// registration fails (cancelWithError), or with neither after the time-out.
//
// What a caller may rely on:
//  - Callbacks run on the auth work queue, in the order they came, each
//    exactly once. A time-out answers only the callers of its own wait.
//  - A token of unknown type gets the environment of the app's provisioning
//    profile (isProductionApp, worked out once per process): sandbox only
//    for a profile whose "aps-environment" is "development".
//  - The time-out is 5 s with an application that can register, else 30 s.
//  - Call everything on the auth work queue; the registration request goes
//    to the main queue.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "auth/FIRAuthAPNSToken.h"
#include "os/foundation/Error.h"

namespace os::ui {
class UIApplication;
}

class FIRAuthAPNSTokenManager : public std::enable_shared_from_this<FIRAuthAPNSTokenManager> {
 public:
  using Callback = std::function<void(FIRAuthAPNSTokenPtr token, os::ErrorPtr error)>;

  explicit FIRAuthAPNSTokenManager(std::shared_ptr<os::ui::UIApplication> application);

  void getTokenWithCallback(Callback callback);
  const FIRAuthAPNSTokenPtr& token() const { return token_; }
  void setToken(FIRAuthAPNSTokenPtr token);
  void cancelWithError(const os::ErrorPtr& error);
  double timeout() const { return timeout_; }
  void setTimeout(double seconds) { timeout_ = seconds; }

  static bool isProductionApp();
  // The detection itself, uncached (isProductionApp caches its answer).
  static bool detectProductionApp();
  static void resetProductionAppCacheForTesting();

 private:
  void callBackWithToken(const FIRAuthAPNSTokenPtr& token, const os::ErrorPtr& error);

  std::shared_ptr<os::ui::UIApplication> application_;
  std::shared_ptr<std::vector<Callback>> pendingCallbacks_;
  FIRAuthAPNSTokenPtr token_;
  double timeout_;
};
