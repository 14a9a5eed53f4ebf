// FIRAuthNotificationManager: finds out, once per object, whether the app
// delegate hands remote notifications on to the auth client (it sends the
// delegate a fake notification and waits a short time for it to come back),
// and recognises the client-verification notifications that carry a receipt
// and its secret.
//
// What a caller may rely on:
//  - checkNotificationForwardingWithCallback(): callers that ask while the
//    probe runs are answered together, in the order they asked, when it
//    ends; later callers are answered at once with the same result. The
//    probe ends when the fake notification comes back (YES) or after
//    timeout() seconds (1 s by default; NO unless it came back).
//  - A delegate that answers neither remote-notification call gets the
//    warning "I-AUT000015" and the probe answers NO at its time-out.
//  - canHandleNotification() reads the payload under
//    kFIRAuthNotificationPayloadKey, as a dictionary or as JSON text of one.
//  - Call on the auth work queue (the fake notification goes out on the
//    main queue).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "auth/FIRAuthAppCredentialManager.h"
#include "os/foundation/Value.h"

namespace os::ui {
class UIApplication;
}

class FIRAuthNotificationManager : public std::enable_shared_from_this<FIRAuthNotificationManager> {
 public:
  using Callback = std::function<void(bool isNotificationBeingForwarded)>;

  FIRAuthNotificationManager(std::shared_ptr<os::ui::UIApplication> application,
                             std::shared_ptr<FIRAuthAppCredentialManager> appCredentialManager);

  void checkNotificationForwardingWithCallback(Callback callback);
  bool canHandleNotification(const os::Dictionary& notification);
  void callBack();
  double timeout() const { return timeout_; }
  void setTimeout(double seconds) { timeout_ = seconds; }

 private:
  std::shared_ptr<os::ui::UIApplication> application_;
  std::shared_ptr<FIRAuthAppCredentialManager> appCredentialManager_;
  bool hasCheckedNotificationForwarding_ = false;
  bool isNotificationBeingForwarded_ = false;
  std::optional<std::vector<Callback>> pendingCallbacks_;
  double timeout_ = 1.0;
};
