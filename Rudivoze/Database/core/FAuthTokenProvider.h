// FAuthTokenProvider: how the database connection gets the signed-in user's
// token and hears of its changes. Answers always reach the caller on the
// worker queue (except the auth-less provider's fetch, answered at once on
// the calling thread, which already is the worker queue).
//
//  - FIRRudivozeAuthTokenProvider: backed by the authentication client (or
//    by nothing, then every fetch answers no token and no error). Tokens are
//    passed on unchanged and never logged.
//  - FIRNoopAuthTokenProvider: no token, ever; answers on the worker queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rudivoze/Database/core/FIRAuthInterop.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/foundation/NotificationCenter.h"

class FAuthTokenProvider {
 public:
  using FetchCallback =
      std::function<void(const std::optional<std::string>& token, const os::ErrorPtr& error)>;
  using TokenListener = std::function<void(const std::optional<std::string>& token)>;

  virtual ~FAuthTokenProvider() = default;
  virtual void fetchTokenForcingRefresh(bool forceRefresh, FetchCallback callback) = 0;
  virtual void listenForTokenChanges(TokenListener listener) = 0;

  // The provider every database configuration gets: backed by `auth`.
  static std::shared_ptr<FAuthTokenProvider> authTokenProviderWithAuth(
      std::shared_ptr<FIRAuthInterop> auth, os::dispatch::QueuePtr workerQueue);
};

// One registered token listener: forwards the auth object's token changes to
// the worker queue, for as long as it lives.
class FAuthStateListenerWrapper {
 public:
  FAuthStateListenerWrapper(FAuthTokenProvider::TokenListener listener,
                            std::weak_ptr<FIRAuthInterop> auth, os::dispatch::QueuePtr workerQueue);
  ~FAuthStateListenerWrapper();
  FAuthStateListenerWrapper(const FAuthStateListenerWrapper&) = delete;
  FAuthStateListenerWrapper& operator=(const FAuthStateListenerWrapper&) = delete;

  void authStateDidChangeNotification(const os::Notification& notification);

 private:
  std::shared_ptr<FAuthTokenProvider::TokenListener> listener_;
  std::weak_ptr<FIRAuthInterop> auth_;
  os::dispatch::QueuePtr workerQueue_;
  os::ObserverToken token_;
};

class FIRRudivozeAuthTokenProvider : public FAuthTokenProvider {
 public:
  FIRRudivozeAuthTokenProvider(std::shared_ptr<FIRAuthInterop> auth,
                               os::dispatch::QueuePtr workerQueue);
  void fetchTokenForcingRefresh(bool forceRefresh, FetchCallback callback) override;
  void listenForTokenChanges(TokenListener listener) override;

 private:
  std::shared_ptr<FIRAuthInterop> auth_;
  os::dispatch::QueuePtr workerQueue_;
  std::vector<std::unique_ptr<FAuthStateListenerWrapper>> authListeners_;
};

class FIRNoopAuthTokenProvider : public FAuthTokenProvider {
 public:
  explicit FIRNoopAuthTokenProvider(os::dispatch::QueuePtr workerQueue)
      : workerQueue_(std::move(workerQueue)) {}
  void fetchTokenForcingRefresh(bool forceRefresh, FetchCallback callback) override;
  void listenForTokenChanges(TokenListener) override {}

 private:
  os::dispatch::QueuePtr workerQueue_;
};
