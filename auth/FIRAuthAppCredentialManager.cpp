/*
 * Pairs receipts with secrets that arrive separately and in either order, and keeps the latest
 * completed credential. Starting a receipt queues it and its callback; a matching secret completes
 * it, and a secret that comes first is held until its receipt starts. The credential and the queue
 * are written back to the keychain after each change, and the constructor restores them. Callbacks
 * and early secrets live only in memory.
 */
#include "auth/FIRAuthAppCredentialManager.h"

#include <algorithm>

#include "auth/FIRAuthGlobalWorkQueue.h"

namespace {
// These strings are part of the stored archive, so changing one stops existing keychain items from
// loading fully.
constexpr const char* kArchiveRootKey = "root";
constexpr const char* kFullCredentialKey = "full_credential";
constexpr const char* kPendingReceiptsKey = "pending_receipts";
constexpr const char* kStoreClassName = "FIRAuthAppCredentialStore";
}  // namespace

FIRAuthAppCredentialManager::FIRAuthAppCredentialManager(std::shared_ptr<FIRAuthKeychain> keychain)
    : keychain_(std::move(keychain)) {
  if (!keychain_) return;
  os::ErrorPtr error;
  auto data = keychain_->dataForKey(kFIRAuthAppCredentialsKeychainKey, &error);
  if (!data || error) return;
  auto root = os::KeyedUnarchiver::unarchivedObject(
      *data, kArchiveRootKey, {kStoreClassName, kFIRAuthAppCredentialClassName}, nullptr);
  if (!root || root->kind != os::ArchiveNode::Kind::Object) return;
  // Each member is restored independently, so an unusable credential does not discard the waiting
  // receipts.
  if (const auto* full = root->member(kFullCredentialKey)) {
    credential_ = FIRAuthAppCredential::initWithCoder(*full);
  }
  if (const auto* list = root->member(kPendingReceiptsKey);
      list && list->kind == os::ArchiveNode::Kind::Array) {
    for (const auto& element : list->elements) {
      if (element.kind == os::ArchiveNode::Kind::Value && element.value.isString())
        pendingReceipts_.push_back(element.value.asString());
    }
  }
}

void FIRAuthAppCredentialManager::didStartVerificationWithReceipt(const std::string& receipt,
                                                                  double timeout,
                                                                  Callback callback) {
  // Removing the receipt before the limit check keeps a restart from evicting another one. With 32
  // waiting, restarting one goes 32, 31, 32, whereas a new receipt first drops the front, which is
  // the oldest. The dropped receipt's callback stays registered for its timer.
  std::erase(pendingReceipts_, receipt);
  if (pendingReceipts_.size() >= maximumNumberOfPendingReceipts()) {
    pendingReceipts_.erase(pendingReceipts_.begin());
  }
  pendingReceipts_.push_back(receipt);
  callbacksByReceipt_[receipt] = std::move(callback);
  saveData();
  // The push may have outrun the server's answer that named the receipt.
  auto early = std::find_if(earlySecrets_.begin(), earlySecrets_.end(),
                            [&](const auto& entry) { return entry.first == receipt; });
  if (early != earlySecrets_.end()) {
    // The secret is moved out and its entry erased before the call, because finishing runs a
    // callback that may change earlySecrets_. The receipt must already be queued above, or it
    // would be treated as early again. No timer is needed on this path.
    std::string secret = std::move(early->second);
    earlySecrets_.erase(early);
    canFinishVerificationWithReceipt(receipt, secret);
    return;
  }
  std::weak_ptr<FIRAuthAppCredentialManager> weak = weak_from_this();
  // A negative time-out is raised to zero. Timing out leaves the receipt queued, so a late secret
  // can still complete the credential.
  FIRAuthGlobalWorkQueue()->after(std::max(0.0, timeout), [weak, receipt] {
    if (auto self = weak.lock()) self->callBackWithReceipt(receipt);
  });
}

bool FIRAuthAppCredentialManager::canFinishVerificationWithReceipt(const std::string& receipt,
                                                                   const std::string& secret) {
  auto it = std::find(pendingReceipts_.begin(), pendingReceipts_.end(), receipt);
  if (it == pendingReceipts_.end()) {
    // A repeated early secret replaces the previous one and becomes the newest entry, so the front
    // is the oldest when room is needed.
    std::erase_if(earlySecrets_, [&](const auto& entry) { return entry.first == receipt; });
    if (earlySecrets_.size() >= maximumNumberOfPendingReceipts()) {
      earlySecrets_.erase(earlySecrets_.begin());
    }
    earlySecrets_.emplace_back(receipt, secret);
    return false;
  }
  pendingReceipts_.erase(it);
  credential_ = std::make_shared<const FIRAuthAppCredential>(receipt, secret);
  // The new state is saved before the callback runs, so whatever the callback starts builds on it.
  saveData();
  callBackWithReceipt(receipt);
  return true;
}

void FIRAuthAppCredentialManager::clearCredential() {
  credential_.reset();
  saveData();
}

void FIRAuthAppCredentialManager::saveData() {
  if (!keychain_) return;
  std::vector<os::ArchiveNode> receipts;
  for (const auto& r : pendingReceipts_) receipts.push_back(os::ArchiveNode::of(r));
  std::map<std::string, os::ArchiveNode, std::less<>> members;
  // A missing credential is written as an explicit null, which is how clearCredential takes effect
  // in the stored item too.
  members[kFullCredentialKey] =
      credential_ ? credential_->encodeWithCoder() : os::ArchiveNode::null();
  members[kPendingReceiptsKey] = os::ArchiveNode::array(std::move(receipts));
  os::Data data = os::KeyedArchiver::archivedDataWithRootObject(
      kArchiveRootKey, os::ArchiveNode::object(kStoreClassName, std::move(members)));
  // If archiving yields nothing, the previous keychain item is kept.
  if (data.empty()) return;
  keychain_->setData(data, kFIRAuthAppCredentialsKeychainKey, nullptr);
}

void FIRAuthAppCredentialManager::callBackWithReceipt(const std::string& receipt) {
  auto it = callbacksByReceipt_.find(receipt);
  // Finding no callback is normal for receipts restored from the keychain, or when a timer fires
  // after the secret was handled.
  if (it == callbacksByReceipt_.end()) return;
  // The entry is removed before the call, so a callback may start the same receipt again without
  // its new entry being erased.
  Callback callback = std::move(it->second);
  callbacksByReceipt_.erase(it);
  callback(credential_ ? credential_
                       : std::make_shared<const FIRAuthAppCredential>(receipt, std::nullopt));
}
