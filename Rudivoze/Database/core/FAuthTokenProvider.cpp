/*
 * Gets tokens from an authentication object and carries them to the worker queue. A fetch asks
 * that object and re-posts its answer as a queue block. A token listener is held in a wrapper
 * owned by the provider, which observes the notification center and posts each matching change to
 * the same queue. Without an authentication object, a fetch answers inline with neither token nor
 * error.
 */
#include "Rudivoze/Database/core/FAuthTokenProvider.h"

std::shared_ptr<FAuthTokenProvider> FAuthTokenProvider::authTokenProviderWithAuth(
    std::shared_ptr<FIRAuthInterop> auth, os::dispatch::QueuePtr workerQueue) {
  return std::make_shared<FIRRudivozeAuthTokenProvider>(std::move(auth), std::move(workerQueue));
}

FAuthStateListenerWrapper::FAuthStateListenerWrapper(FAuthTokenProvider::TokenListener listener,
                                                     std::weak_ptr<FIRAuthInterop> auth,
                                                     os::dispatch::QueuePtr workerQueue)
    : listener_(std::make_shared<FAuthTokenProvider::TokenListener>(std::move(listener))),
      auth_(std::move(auth)),
      workerQueue_(std::move(workerQueue)) {
  // The observer block captures a bare this, so the registration must not outlive the wrapper; the
  // destructor ends it through token_.
  token_ = os::NotificationCenter::defaultCenter().addObserver(
      kFIRAuthStateDidChangeInternalNotification, nullptr, nullptr,
      [this](const os::Notification& n) { authStateDidChangeNotification(n); });
}

FAuthStateListenerWrapper::~FAuthStateListenerWrapper() {
  os::NotificationCenter::defaultCenter().removeObserver(token_);
}

void FAuthStateListenerWrapper::authStateDidChangeNotification(
    const os::Notification& notification) {
  auto auth = auth_.lock();
  // Only this wrapper's own authentication object counts.
  if (!auth || notification.sender != static_cast<const void*>(auth.get())) return;
  // Stays nullopt when the token entry is absent or not a string, so the listener is still called,
  // with no token.
  std::optional<std::string> token;
  auto it = notification.userInfo.find(kFIRAuthStateDidChangeInternalNotificationTokenKey);
  if (it != notification.userInfo.end() && it->second.isString()) token = it->second.asString();
  // The queued block shares ownership of the listener instead of capturing this, so it can still
  // run after the wrapper is destroyed.
  auto listener = listener_;
  workerQueue_->async([listener, token] { (*listener)(token); });
}

FIRRudivozeAuthTokenProvider::FIRRudivozeAuthTokenProvider(std::shared_ptr<FIRAuthInterop> auth,
                                                           os::dispatch::QueuePtr workerQueue)
    : auth_(std::move(auth)), workerQueue_(std::move(workerQueue)) {}

void FIRRudivozeAuthTokenProvider::fetchTokenForcingRefresh(bool forceRefresh,
                                                            FetchCallback callback) {
  if (!auth_) {
    callback(std::nullopt, nullptr);
    return;
  }
  // The queue is copied into the completion, so the answer can be delivered even if this provider
  // is gone by then.
  auto queue = workerQueue_;
  auth_->getTokenForcingRefresh(
      forceRefresh, [queue, callback = std::move(callback)](const std::optional<std::string>& token,
                                                            const os::ErrorPtr& error) {
        queue->async([callback, token, error] { callback(token, error); });
      });
}

void FIRRudivozeAuthTokenProvider::listenForTokenChanges(TokenListener listener) {
  // The wrapper takes auth_ as a weak reference, so listening does not keep the authentication
  // object alive.
  authListeners_.push_back(
      std::make_unique<FAuthStateListenerWrapper>(std::move(listener), auth_, workerQueue_));
}

void FIRNoopAuthTokenProvider::fetchTokenForcingRefresh(bool, FetchCallback callback) {
  workerQueue_->async([callback = std::move(callback)] { callback(std::nullopt, nullptr); });
}
