// FIRInstanceIDTokenOperation: one HTTPS request to the token registration
// endpoint, run on the token manager's operation queue: the fetch operation
// registers the instance for an entity and scope and answers a token; the
// delete operation unregisters one token, or the whole instance. Both
// authenticate with the check-in credentials ("Authorization: AidLogin
// device:secret") and send a percent-encoded form body.
//
// What a caller may rely on:
//  - An operation finishes exactly once; every completion handler runs once,
//    in the order added, with (result, token, error). A late reply after a
//    cancel is dropped.
//  - Without check-in credentials it finishes at once with code 6 and sends
//    nothing.
//  - A "PHONE_REGISTRATION_ERROR" reply is retried on the same operation
//    after 1, 2, 4 ... 512 seconds (ten retries per process, counted across
//    operations) on the main queue; an "RST" reply posts the identity-invalid
//    notification and fails with 2006.
//  - Log lines carry the request body with its secret values masked.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instanceid/FIRInstanceIDCheckinPreferences.h"
#include "instanceid/FIRInstanceIDCheckinService.h"
#include "instanceid/FIRInstanceIDKeyPair.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/net/URLSession.h"

inline constexpr const char* kFIRInstanceIDIdentityInvalidatedNotification =
    "com.rudivoze.iid.notif.identity-invalid";

enum class FIRInstanceIDTokenAction { Fetch = 0, DeleteToken = 1, DeleteTokenAndIID = 2 };
enum class FIRInstanceIDTokenOperationResult { Success = 0, Error = 1, Cancelled = 2 };

class FIRInstanceIDTokenOperation;
using FIRInstanceIDTokenOperationPtr = std::shared_ptr<FIRInstanceIDTokenOperation>;
using FIRInstanceIDTokenOperationCompletion = std::function<void(
    FIRInstanceIDTokenOperationResult, std::optional<std::string> token, os::ErrorPtr)>;

class FIRInstanceIDTokenOperation
    : public std::enable_shared_from_this<FIRInstanceIDTokenOperation> {
 public:
  FIRInstanceIDTokenOperation(FIRInstanceIDTokenAction action,
                              std::optional<std::string> authorizedEntity,
                              std::optional<std::string> scope, os::Dictionary options,
                              FIRInstanceIDCheckinPreferencesPtr checkinPreferences,
                              FIRInstanceIDKeyPairPtr keyPair);
  virtual ~FIRInstanceIDTokenOperation() = default;

  void addCompletionHandler(FIRInstanceIDTokenOperationCompletion handler);
  // Runs the operation; `onFinish` (the queue's hook) runs after the handlers.
  void start();
  void cancel();
  void finishWithResult(FIRInstanceIDTokenOperationResult result, std::optional<std::string> token,
                        os::ErrorPtr error);
  virtual void performTokenOperation() = 0;

  bool isExecuting() const;
  bool isFinished() const;
  bool isCancelled() const;
  FIRInstanceIDTokenAction action() const { return action_; }
  FIRInstanceIDTokenOperationResult result() const;
  void setTestBlock(FIRInstanceIDCheckinTestBlock block) { testBlock_ = std::move(block); }
  void setFinishHook(std::function<void()> hook);

  std::vector<FIRInstanceIDURLQueryItem> queryItemsWithKeyPair(
      const FIRInstanceIDKeyPairPtr& keyPair) const;
  static std::shared_ptr<os::net::URLSession> sharedURLSession();
  static os::net::URLRequest requestWithAuthHeader(const std::string& authHeader);
  static std::vector<FIRInstanceIDURLQueryItem> standardQueryItemsWithDeviceID(
      const std::optional<std::string>& deviceID, const std::optional<std::string>& scope);
  static std::string HTTPAuthHeaderFromCheckin(const FIRInstanceIDCheckinPreferencesPtr& checkin);

 protected:
  // Sends the request (to the test block when set) and routes the reply to
  // handleResponse(), holding this operation weakly.
  void send(const os::net::URLRequest& request);
  virtual void handleResponse(const std::string& data, os::ErrorPtr error) = 0;

  FIRInstanceIDTokenAction action_;
  std::optional<std::string> authorizedEntity_;
  std::optional<std::string> scope_;
  os::Dictionary options_;
  FIRInstanceIDCheckinPreferencesPtr checkinPreferences_;
  FIRInstanceIDKeyPairPtr keyPair_;
  FIRInstanceIDCheckinTestBlock testBlock_;

 private:
  mutable std::mutex mu_;
  FIRInstanceIDTokenOperationResult result_ = FIRInstanceIDTokenOperationResult::Error;
  os::net::URLSessionDataTaskPtr dataTask_;
  std::vector<FIRInstanceIDTokenOperationCompletion> completionHandlers_;
  std::function<void()> finishHook_;
  bool executing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
};

class FIRInstanceIDTokenFetchOperation : public FIRInstanceIDTokenOperation {
 public:
  FIRInstanceIDTokenFetchOperation(std::string authorizedEntity, std::string scope,
                                   os::Dictionary options,
                                   FIRInstanceIDCheckinPreferencesPtr checkinPreferences,
                                   FIRInstanceIDKeyPairPtr keyPair);
  void performTokenOperation() override;
  static std::map<std::string, std::string> parseFetchTokenResponse(const std::string& response);
  // Phone-registration retries made in this process (tests).
  static int phoneRegistrationRetries();
  static void resetPhoneRegistrationRetriesForTesting();

 protected:
  void handleResponse(const std::string& data, os::ErrorPtr error) override;
};

class FIRInstanceIDTokenDeleteOperation : public FIRInstanceIDTokenOperation {
 public:
  FIRInstanceIDTokenDeleteOperation(std::optional<std::string> authorizedEntity,
                                    std::optional<std::string> scope,
                                    FIRInstanceIDCheckinPreferencesPtr checkinPreferences,
                                    FIRInstanceIDKeyPairPtr keyPair,
                                    FIRInstanceIDTokenAction action);
  void performTokenOperation() override;

 protected:
  void handleResponse(const std::string& data, os::ErrorPtr error) override;
};
