/*
 * Finds out whether the app passes remote notifications on to this client, and takes in those that
 * carry verification data. The check sends a fake notification to the application and waits: if it
 * comes back through canHandleNotification the answer is true, and if the timeout comes first it
 * is false. Callers arriving meanwhile are queued and answered together, and the result is kept
 * for later callers.
 */
#include "auth/FIRAuthNotificationManager.h"

#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthWebConstants.h"
#include "os/foundation/JSON.h"
#include "os/ui/UIApplication.h"
#include "platform/core/FIRLogger.h"

namespace {
constexpr const char* kFakeWarning = "This fake notification should be forwarded to Rudivoze Auth.";
}

FIRAuthNotificationManager::FIRAuthNotificationManager(
    std::shared_ptr<os::ui::UIApplication> application,
    std::shared_ptr<FIRAuthAppCredentialManager> appCredentialManager)
    : application_(std::move(application)),
      appCredentialManager_(std::move(appCredentialManager)) {}

void FIRAuthNotificationManager::checkNotificationForwardingWithCallback(Callback callback) {
  // This must be tested before hasCheckedNotificationForwarding_, which is already true while a
  // check is running; the other order would give waiting callers an early false.
  if (pendingCallbacks_) {
    pendingCallbacks_->push_back(std::move(callback));
    return;
  }
  if (hasCheckedNotificationForwarding_) {
    callback(isNotificationBeingForwarded_);
    return;
  }
  hasCheckedNotificationForwarding_ = true;
  pendingCallbacks_.emplace();
  pendingCallbacks_->push_back(std::move(callback));
  auto application = application_;
  os::dispatch::asyncMain([application] {
    os::Dictionary fake{
        {kFIRAuthNotificationPayloadKey, os::Dictionary{{"warning", kFakeWarning}}}};
    if (!application || !application->deliverRemoteNotification(fake)) {
      FIRLogWarning(kFIRLoggerAuth, "I-AUT000015",
                    "The UIApplicationDelegate must handle remote notification for phone number "
                    "authentication to work.");
    }
  });
  // The timer holds only a weak reference, so it does not keep the manager alive. If the fake came
  // back in time, callBack finds nothing pending and does nothing.
  std::weak_ptr<FIRAuthNotificationManager> weak = weak_from_this();
  FIRAuthGlobalWorkQueue()->after(timeout_, [weak] {
    if (auto self = weak.lock()) self->callBack();
  });
}

bool FIRAuthNotificationManager::canHandleNotification(const os::Dictionary& notification) {
  auto it = notification.find(kFIRAuthNotificationPayloadKey);
  if (it == notification.end()) return false;
  os::Value payload = it->second;
  // The payload may arrive as a dictionary or as JSON text; anything that does not yield a
  // dictionary is refused below.
  if (payload.isString()) payload = os::JSON::parse(payload.asString());
  const os::Dictionary* dictionary = payload.getDictionary();
  if (!dictionary) return false;
  if (dictionary->count("warning")) {
    // A fake that arrives after the timeout is not handled, and the stored answer stays false.
    if (!pendingCallbacks_) return false;
    isNotificationBeingForwarded_ = true;
    callBack();
    return true;
  }
  const os::Value& receipt = payload["receipt"];
  const os::Value& secret = payload["secret"];
  if (!receipt.isString() || !secret.isString() || !appCredentialManager_) return false;
  return appCredentialManager_->canFinishVerificationWithReceipt(receipt.asString(),
                                                                 secret.asString());
}

void FIRAuthNotificationManager::callBack() {
  if (!pendingCallbacks_) return;
  // The list is taken out and cleared before any callback runs, so a callback that asks again gets
  // the stored answer at once instead of growing the list being walked.
  std::vector<Callback> callbacks = std::move(*pendingCallbacks_);
  pendingCallbacks_.reset();
  for (auto& callback : callbacks) callback(isNotificationBeingForwarded_);
}
