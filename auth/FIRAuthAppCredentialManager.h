// FIRAuthAppCredentialManager: the app credential of phone sign-in and the
// client verifications that wait for their secret. The server answers a
// client verification with a receipt; the matching secret arrives later in
// a silent push, which the notification manager hands in here.
//
// What a caller may rely on:
//  - At most 32 receipts wait (maximumNumberOfPendingReceipts); a 33rd
//    drops the oldest. Starting a receipt again moves it to the end and
//    replaces its callback.
//  - Each started verification's callback runs exactly once, on the auth
//    work queue: with the completed credential when its secret (or another
//    receipt's, already completed) is there, else, at the time-out, with a
//    credential holding only the receipt.
//  - A secret for a receipt that is not waiting is not accepted (false),
//    but the last 32 such are remembered in memory: the push can outrun the
//    server's answer that names the receipt, and starting that receipt then
//    completes it at once.
//  - The completed credential and the waiting receipts are kept in the
//    keychain item "app_credentials" across launches; callbacks are not. A
//    keychain that cannot be read gives an empty manager; write failures are
//    not reported.
//  - Call everything on the auth work queue; no lock of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/FIRAuthAppCredential.h"
#include "auth/FIRAuthKeychain.h"

inline constexpr const char* kFIRAuthAppCredentialsKeychainKey = "app_credentials";

class FIRAuthAppCredentialManager
    : public std::enable_shared_from_this<FIRAuthAppCredentialManager> {
 public:
  using Callback = std::function<void(FIRAuthAppCredentialPtr credential)>;

  explicit FIRAuthAppCredentialManager(std::shared_ptr<FIRAuthKeychain> keychain);

  static constexpr size_t maximumNumberOfPendingReceipts() { return 32; }
  const FIRAuthAppCredentialPtr& credential() const { return credential_; }
  const std::vector<std::string>& pendingReceipts() const { return pendingReceipts_; }

  void didStartVerificationWithReceipt(const std::string& receipt, double timeout,
                                       Callback callback);
  bool canFinishVerificationWithReceipt(const std::string& receipt, const std::string& secret);
  void clearCredential();

 private:
  void saveData();
  void callBackWithReceipt(const std::string& receipt);

  std::shared_ptr<FIRAuthKeychain> keychain_;
  std::vector<std::string> pendingReceipts_;
  std::map<std::string, Callback> callbacksByReceipt_;
  std::vector<std::pair<std::string, std::string>> earlySecrets_;  // receipt, secret
  FIRAuthAppCredentialPtr credential_;
};
